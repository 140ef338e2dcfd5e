// GNOME Shell 43 and 44 load this file as a script: init() hands back the
// object the shell enables and disables.
const {Gio, GLib, Meta, Shell} = imports.gi;
const Main = imports.ui.main;

function init(extension) {
    return tovrenShellWindows({Gio, GLib, Meta, Shell, Main, global},
        extension.metadata['tovren-application-id']);
}
