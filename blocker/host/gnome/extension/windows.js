// The one way Tovren's blocker sees other apps under GNOME Shell on Wayland:
// a narrow interface on the session bus. It answers what an X11 client can
// see anyway (the window in front, the windows shown, app ids, process ids,
// titles and frames) and does the two things a window manager's pager may do
// (minimise an app or one window, bring an app back), plus placing the
// caller's own window and keeping it on top. There is no way to run code, and nothing of a window's contents is
// read.
//
// It answers Tovren alone: the connection that owns Tovren's application id
// on the session bus (`applicationId`, from the extension's metadata). Any
// other caller is refused, and news of the window in front and of the
// windows shown goes to Tovren's connection only, never to the whole bus.
const tovrenBusName = 'com.quelvarion.tovren.ShellWindows';
const tovrenObjectPath = '/com/quelvarion/tovren/ShellWindows';
const tovrenInterfaceName = 'com.quelvarion.tovren.ShellWindows';

const tovrenInterfaceXml = `
<node>
  <interface name="com.quelvarion.tovren.ShellWindows">
    <method name="FrontWindow">
      <arg type="t" name="pass_over" direction="in"/>
      <arg type="t" name="id" direction="out"/>
      <arg type="s" name="app_id" direction="out"/>
      <arg type="i" name="pid" direction="out"/>
    </method>
    <method name="ActiveWindow">
      <arg type="t" name="id" direction="out"/>
    </method>
    <method name="WindowsOf">
      <arg type="i" name="pid" direction="in"/>
      <arg type="a(tsbbiiii)" name="windows" direction="out"/>
    </method>
    <method name="ShownWindows">
      <arg type="a(tsist)" name="windows" direction="out"/>
    </method>
    <method name="MinimizeWindow">
      <arg type="t" name="id" direction="in"/>
      <arg type="b" name="minimized" direction="out"/>
    </method>
    <method name="Minimize">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="b" name="any" direction="out"/>
    </method>
    <method name="Activate">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="b" name="found" direction="out"/>
    </method>
    <method name="PlaceOwnWindow">
      <arg type="t" name="id" direction="in"/>
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
      <arg type="i" name="width" direction="in"/>
      <arg type="i" name="height" direction="in"/>
      <arg type="b" name="placed" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="t" name="id"/>
      <arg type="s" name="app_id"/>
      <arg type="i" name="pid"/>
    </signal>
    <signal name="WindowsChanged"/>
  </interface>
</node>`;

function tovrenShellWindows({Gio, GLib, Meta, Shell, Main, global}, applicationId) {
    let exported = null;
    let ownerId = 0;
    let tovrenWatch = 0;
    // Tovren's connection while it owns its application id; null otherwise.
    let tovren = null;
    let signals = [];
    let wmSignals = [];
    let pendingNotify = 0;
    let pendingFullScreen = 0;
    let lastFront = '';
    // The caller's window placed last (Tovren's card), kept at the top while
    // it is shown, and held on every workspace and above the others: the
    // signals that tell when anything takes it off them.
    let placed = null;
    let placedSignals = [];
    let pendingHold = 0;
    let raising = false;
    // Each window's signals and how often it was shown (mapped, brought
    // back from minimised, onto the workspace in view), by id; a window
    // only created, not yet shown, has none.
    let watched = new Map();
    let shownCounts = new Map();
    let workspaceSignal = 0;
    let pendingWindows = 0;

    function windowId(win) {
        return win.get_stable_sequence();
    }

    // The desktop-entry id GNOME itself gives the window's app, else the
    // app id or class the window names.
    function appIdOf(win) {
        const app = Shell.WindowTracker.get_default().get_window_app(win);
        const id = app ? app.get_id() : '';
        if (id && !id.startsWith('window:')) return id.replace(/\.desktop$/, '');
        return win.get_gtk_application_id() || win.get_sandboxed_app_id() ||
            win.get_wm_class() || '';
    }

    function ordinary(win) {
        const type = win.get_window_type();
        return type === Meta.WindowType.NORMAL || type === Meta.WindowType.DIALOG;
    }

    // Top-level windows, front-most first.
    function stacked() {
        const windows = global.get_window_actors()
            .map(actor => actor.meta_window)
            .filter(win => win && !win.is_override_redirect());
        return global.display.sort_windows_by_stacking(windows).reverse();
    }

    // Whether `win` can be the front: an ordinary window shown that names an
    // app, other than `passOver`.
    function counts(win, passOver) {
        return win && windowId(win) !== passOver && ordinary(win) && !win.minimized &&
            appIdOf(win) !== '';
    }

    // The window the person works in: the focused one, even below a window
    // kept above (the card, a small clock); past `passOver` or no focus, the
    // one focused last on the workspace in view (the shell's switcher order);
    // else the top of the stacking order, passing over windows kept above,
    // which lie over the one in use without the focus.
    function front(passOver) {
        const workspace = global.workspace_manager.get_active_workspace();
        let win = global.display.focus_window;
        if (!counts(win, passOver)) {
            win = global.display.get_tab_list(Meta.TabList.NORMAL, workspace)
                .find(w => counts(w, passOver)) ??
                stacked().find(w => counts(w, passOver) && !w.is_above());
        }
        return win ? [windowId(win), appIdOf(win), win.get_pid()] : [0, '', 0];
    }

    // Tells Tovren of each window that comes to the front, also one coming
    // back after nothing was in front (its app minimised, its window closed).
    function notifyFront() {
        const [id, app, pid] = front(0);
        const key = app ? `${id}/${pid}` : '';
        if (key === lastFront) return;
        lastFront = key;
        if (!app || !tovren) return;
        Gio.DBus.session.emit_signal(tovren, tovrenObjectPath, tovrenInterfaceName,
            'Activated', new GLib.Variant('(tsi)', [id, app, pid]));
    }

    // Tells Tovren that the windows shown may have changed, once for what
    // comes together (a new window is created, shown and named at once; a
    // page loading retitles its window again and again).
    function windowsChanged() {
        if (pendingWindows) return;
        pendingWindows = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            pendingWindows = 0;
            if (tovren) {
                Gio.DBus.session.emit_signal(tovren, tovrenObjectPath, tovrenInterfaceName,
                    'WindowsChanged', null);
            }
            return GLib.SOURCE_REMOVE;
        });
    }

    function watchWindow(win) {
        const id = windowId(win);
        if (watched.has(id)) return;
        watched.set(id, {win, signals: [
            win.connect('shown', () => {
                shownCounts.set(id, (shownCounts.get(id) ?? 0) + 1);
                windowsChanged();
            }),
            win.connect('notify::title', windowsChanged),
            win.connect('workspace-changed', windowsChanged),
            win.connect('notify::fullscreen', () => keepPlacedOnTop()),
            win.connect('unmanaged', () => unwatchWindow(id)),
        ]});
    }

    function unwatchWindow(id) {
        const entry = watched.get(id);
        if (!entry) return;
        for (const signal of entry.signals) entry.win.disconnect(signal);
        watched.delete(id);
        shownCounts.delete(id);
    }

    // The ordinary windows shown on the workspace in view, on every monitor
    // (a window on another monitor than the primary one is on every
    // workspace where workspaces span the primary one only), front-most
    // first: the focused one, then down the stacking order.
    function shownWindows() {
        const workspace = global.workspace_manager.get_active_workspace();
        const shown = stacked().filter(win => ordinary(win) && !win.minimized &&
            shownCounts.has(windowId(win)) && win.located_on_workspace(workspace));
        const focus = global.display.focus_window;
        const focused = shown.indexOf(focus);
        if (focused > 0) shown.unshift(...shown.splice(focused, 1));
        return shown.map(win => [windowId(win), appIdOf(win), win.get_pid(),
            win.get_title() ?? '', shownCounts.get(windowId(win))]);
    }

    // A window full screen lies in a layer of its own, and the shell keeps
    // the placed window below its top bar, so no card covers it: while a
    // card is placed, an app's window leaves full screen.
    // Done once the shell has settled the change that led here: a window is
    // not taken out of full screen from inside its going there.
    function takeFullScreenAway() {
        if (pendingFullScreen) return;
        pendingFullScreen = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            pendingFullScreen = 0;
            for (const win of stacked()) {
                if (placed && win !== placed && ordinary(win) && win.is_fullscreen())
                    win.unmake_fullscreen();
            }
            return GLib.SOURCE_REMOVE;
        });
    }

    // Holds `win` as the placed window from now on.
    function holdPlaced(win) {
        if (placed === win) return;
        letPlacedGo();
        placed = win;
        placedSignals = [
            win.connect('workspace-changed', holdPlacedSoon),
            win.connect('notify::on-all-workspaces', holdPlacedSoon),
            win.connect('notify::above', holdPlacedSoon),
            win.connect('unmanaged', letPlacedGo),
        ];
    }

    function letPlacedGo() {
        for (const id of placedSignals) placed.disconnect(id);
        placedSignals = [];
        placed = null;
        if (pendingHold) GLib.source_remove(pendingHold);
        pendingHold = 0;
    }

    // The placed window taken off the workspace in view (sent to another
    // workspace by a shortcut, the window menu or a drag in the overview,
    // "Always on Visible Workspace" unticked) is put back on every
    // workspace, and one no longer kept above ("Always on Top" unticked) is
    // kept above again: the page under it would show meanwhile, on the
    // workspace the person comes back to. Done once the shell has settled
    // the change: a window is not stuck again from inside its being moved.
    function holdPlacedSoon() {
        if (pendingHold) return;
        pendingHold = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            pendingHold = 0;
            if (placed && !placed.is_on_all_workspaces()) placed.stick();
            if (placed && !placed.is_above()) placed.make_above();
            return GLib.SOURCE_REMOVE;
        });
    }

    // Raises the placed window again when another one came above it (one
    // the person keeps above the others, as the card is kept): without the
    // focus, which stays with what the person uses.
    function keepPlacedOnTop() {
        if (!placed || raising) return;
        const windows = stacked();
        if (!windows.includes(placed)) {
            letPlacedGo();
            return;
        }
        takeFullScreenAway();
        // Only an app's window counts: the shell's menus and popups lie
        // above every window anyway.
        const top = windows.find(win => ordinary(win) && !win.minimized);
        if (placed.minimized || top === placed) return;
        // Raising restacks, which calls here again.
        raising = true;
        placed.raise();
        raising = false;
    }

    function restacked() {
        keepPlacedOnTop();
        notifyFront();
    }

    // Minimising changes neither the stacking nor, without a focused
    // window, the focus: the front is looked at again once the shell has
    // settled the window.
    function notifySoon() {
        if (pendingNotify) return;
        pendingNotify = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            pendingNotify = 0;
            notifyFront();
            return GLib.SOURCE_REMOVE;
        });
    }

    // Runs `answer` when the call comes from Tovren's connection; refuses it
    // otherwise. Right after the extension starts, Tovren's connection may
    // not be known yet: the bus is asked.
    function fromTovren(invocation, answer) {
        const decide = owner => {
            if (!owner || invocation.get_sender() !== owner) {
                invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                    'only Tovren is answered');
                return;
            }
            try {
                answer();
            } catch (e) {
                invocation.return_dbus_error(e.dbusError ?? 'org.freedesktop.DBus.Error.InvalidArgs',
                    e.message);
            }
        };
        if (tovren) {
            decide(tovren);
            return;
        }
        Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
            'org.freedesktop.DBus', 'GetNameOwner', new GLib.Variant('(s)', [applicationId]),
            new GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, -1, null, (bus, result) => {
                let owner = null;
                try {
                    [owner] = bus.call_finish(result).deep_unpack();
                } catch (e) {
                    owner = null;
                }
                decide(owner);
            });
    }

    function callerPid(invocation) {
        const reply = invocation.get_connection().call_sync('org.freedesktop.DBus',
            '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
            new GLib.Variant('(s)', [invocation.get_sender()]), new GLib.VariantType('(u)'),
            Gio.DBusCallFlags.NONE, -1, null);
        return reply.deep_unpack()[0];
    }

    // Each method: the type of its answer and what it answers.
    const methods = {
        FrontWindow: ['(tsi)', ([passOver]) => front(Number(passOver))],
        ActiveWindow: ['(t)', () => {
            const focus = global.display.focus_window;
            return [focus ? windowId(focus) : 0];
        }],
        WindowsOf: ['(a(tsbbiiii))', ([pid]) => {
            if (pid <= 0) throw new Error('a process id is needed');
            return [stacked().filter(win => win.get_pid() === pid).map(win => {
                const r = win.get_frame_rect();
                return [windowId(win), win.get_title() ?? '', ordinary(win), win.minimized,
                    r.x, r.y, r.width, r.height];
            })];
        }],
        ShownWindows: ['(a(tsist))', () => [shownWindows()]],
        MinimizeWindow: ['(b)', ([id]) => {
            const win = stacked().find(w => windowId(w) === Number(id));
            if (!win || !win.can_minimize()) return [false];
            win.minimize();
            notifyFront();
            return [true];
        }],
        Minimize: ['(b)', ([appId]) => {
            if (!appId) return [false];
            let any = false;
            for (const win of stacked()) {
                if (appIdOf(win) !== appId || !win.can_minimize()) continue;
                win.minimize();
                any = true;
            }
            // Told at once, also when the shell had not yet hidden the
            // window before it comes back.
            if (any) notifyFront();
            return [any];
        }],
        Activate: ['(b)', ([appId]) => {
            if (!appId) return [false];
            const win = stacked().find(w => ordinary(w) && appIdOf(w) === appId);
            if (!win) return [false];
            // The shell's own activation also leaves the overview.
            Main.activateWindow(win);
            notifyFront();
            return [true];
        }],
        // Only a window of the calling process: Wayland lets no client place
        // its own windows, and none may move another's.
        PlaceOwnWindow: ['(b)', ([id, x, y, width, height], invocation) => {
            const win = stacked().find(w => windowId(w) === Number(id));
            if (!win || win.get_pid() !== callerPid(invocation)) {
                const refusal = new Error('only a window of the calling process can be placed');
                refusal.dbusError = `${tovrenInterfaceName}.Error.NotYours`;
                throw refusal;
            }
            holdPlaced(win);
            takeFullScreenAway();
            win.make_above();
            win.stick();
            win.move_resize_frame(false, x, y, width, height);
            Main.activateWindow(win);
            return [true];
        }],
    };

    const service = {};
    for (const [name, [answerType, run]] of Object.entries(methods)) {
        service[`${name}Async`] = (parameters, invocation) => fromTovren(invocation, () =>
            invocation.return_value(new GLib.Variant(answerType, run(parameters, invocation))));
    }

    return {
        enable() {
            exported = Gio.DBusExportedObject.wrapJSObject(tovrenInterfaceXml, service);
            exported.export(Gio.DBus.session, tovrenObjectPath);
            ownerId = Gio.bus_own_name_on_connection(Gio.DBus.session, tovrenBusName,
                Gio.BusNameOwnerFlags.NONE, null, null);
            tovrenWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, applicationId,
                Gio.BusNameWatcherFlags.NONE, (bus, name, owner) => {
                    tovren = owner;
                    // A new Tovren hears of the next window in front.
                    lastFront = '';
                }, () => {
                    tovren = null;
                });
            signals = [
                global.display.connect('notify::focus-window', notifyFront),
                global.display.connect('restacked', restacked),
            ];
            wmSignals = [
                global.window_manager.connect('minimize', notifySoon),
                global.window_manager.connect('unminimize', notifySoon),
            ];
            // The windows there already count as shown once.
            for (const win of stacked()) {
                watchWindow(win);
                shownCounts.set(windowId(win), 0);
            }
            signals.push(global.display.connect('window-created', (display, win) => {
                watchWindow(win);
                windowsChanged();
            }));
            workspaceSignal = global.workspace_manager.connect('active-workspace-changed',
                windowsChanged);
        },
        disable() {
            for (const id of signals) global.display.disconnect(id);
            signals = [];
            for (const id of wmSignals) global.window_manager.disconnect(id);
            wmSignals = [];
            if (workspaceSignal) global.workspace_manager.disconnect(workspaceSignal);
            workspaceSignal = 0;
            for (const id of [...watched.keys()]) unwatchWindow(id);
            if (pendingWindows) GLib.source_remove(pendingWindows);
            pendingWindows = 0;
            if (pendingNotify) GLib.source_remove(pendingNotify);
            pendingNotify = 0;
            if (pendingFullScreen) GLib.source_remove(pendingFullScreen);
            pendingFullScreen = 0;
            if (tovrenWatch) Gio.bus_unwatch_name(tovrenWatch);
            tovrenWatch = 0;
            tovren = null;
            if (ownerId) Gio.bus_unown_name(ownerId);
            ownerId = 0;
            exported?.unexport();
            exported = null;
            lastFront = '';
            letPlacedGo();
        },
    };
}
