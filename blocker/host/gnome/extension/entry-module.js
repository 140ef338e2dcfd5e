// GNOME Shell 45 and later load this file as an ES module.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class TovrenShellWindowsExtension extends Extension {
    enable() {
        this._service = tovrenShellWindows({Gio, GLib, Meta, Shell, Main, global},
            this.metadata['tovren-application-id']);
        this._service.enable();
    }

    disable() {
        this._service?.disable();
        this._service = null;
    }
}
