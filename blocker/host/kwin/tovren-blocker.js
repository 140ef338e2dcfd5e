// Tovren's blocker inside KWin, loaded only while a focus session blocks and
// unloaded when it stops. It tells the app which window is active and
// where the windows are (what an X11 client could read for itself), and
// minimises or activates the windows the app names, and keeps the app's own
// card over the window it covers. Nothing else: it reads no window contents
// and runs nothing it is sent.
// Its partner is the connection of the app that loaded it: the app writes
// its own unique bus name (":1.42") in here for each load, a name no other
// connection of the bus can ever take. It talks to that connection only, so
// nobody else hears from it or is obeyed, and it unloads itself once that
// connection has gone. A copy loaded without a partner fails at once.
// One script for KWin 5.27 (workspace.activeClient, clientList()) and
// Plasma 6 (workspace.activeWindow, windowList()).
var partner = TOVREN_PARTNER;
var path = "/com/quelvarion/tovren/KWinBlocker";
var iface = "com.quelvarion.tovren.KWinBlocker";
// The name the app loads it under.
var scriptName = "tovren-blocker";
var plasma6 = typeof workspace.windowList === "function";
var stopped = false;
// The partner's process, as the bus knows it: only its windows are ever
// moved.
var ownPid = 0;
// The partner answers a waiting "Next" within 20 s; one silent longer has
// gone, or its answer was lost: the partner is looked at then.
var answerDue = new QTimer();
answerDue.singleShot = true;
answerDue.interval = 30000;
// Reports of many windows restacked at once go out as one.
var reportSoon = new QTimer();
reportSoon.singleShot = true;
reportSoon.interval = 0;

function bus(method, argument, callback) {
    callDBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
             argument, callback);
}

// Obeys nobody from now on and asks KWin to unload it.
function quit() {
    if (stopped) return;
    stopped = true;
    answerDue.stop();
    reportSoon.stop();
    callDBus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript", scriptName);
}

// Goes on with `then` while the partner is connected; quits otherwise. (A
// call that fails never calls back: the question is one whose answer is a
// plain yes or no.)
function checkPartner(then) {
    bus("NameHasOwner", partner, function (connected) {
        if (!connected) { quit(); return; }
        then();
    });
}

function allWindows() {
    return plasma6 ? workspace.windowList() : workspace.clientList();
}

function activeWindow() {
    return plasma6 ? workspace.activeWindow : workspace.activeClient;
}

function idOf(w) {
    return String(w.internalId);
}

// Top-most first: Plasma 6 tells the workspace's stacking order, KWin 5.27
// each window's place in it.
function stacked() {
    var result = [];
    var order = workspace.stackingOrder;
    if (order && order.length !== undefined) {
        for (var i = order.length - 1; i >= 0; --i) result.push(order[i]);
        return result;
    }
    var listed = allWindows();
    for (var j = 0; j < listed.length; ++j) result.push(listed[j]);
    result.sort(function (a, b) { return Number(b.stackingOrder || 0) - Number(a.stackingOrder || 0); });
    return result;
}

function describe(w) {
    var g = w.frameGeometry;
    return {
        id: idOf(w),
        desktopFile: String(w.desktopFileName || ""),
        resourceClass: String(w.resourceClass || ""),
        pid: Number(w.pid || 0),
        x: g.x, y: g.y, width: g.width, height: g.height,
        title: String(w.caption || ""),
        minimized: !!w.minimized,
        ordinary: !!(w.normalWindow || w.dialog)
    };
}

// A window being closed: Plasma 6 still lists it (marked deleted) while
// it tells of its removal and of the next window's activation.
function closing(w, removed) {
    return !w || w === removed || !!w.deleted;
}

function send(removed) {
    if (stopped) return;
    var windows = [];
    var listed = stacked();
    for (var i = 0; i < listed.length; ++i) {
        if (!closing(listed[i], removed)) windows.push(describe(listed[i]));
    }
    var active = activeWindow();
    if (active && closing(active, removed)) active = null;
    callDBus(partner, path, iface, "Update", JSON.stringify({
        api: plasma6 ? "plasma6" : "kwin5",
        active: active ? idOf(active) : "",
        windows: windows
    }));
}

function watchWindow(w) {
    if (!w) return;
    var changed = function () { send(); };
    if (w.minimizedChanged) w.minimizedChanged.connect(changed);
    if (w.frameGeometryChanged) w.frameGeometryChanged.connect(changed);
    if (w.captionChanged) w.captionChanged.connect(changed);
    if (w.stackingOrderChanged) w.stackingOrderChanged.connect(function () { reportSoon.start(); });
}

// The card: moved to the frame it covers, kept above on every desktop,
// and brought to the front.
function place(w, frame) {
    if (ownPid === 0 || Number(w.pid || 0) !== ownPid) return;
    if (!(frame.width > 0 && frame.height > 0)) return;
    w.minimized = false;
    w.keepAbove = true;
    w.onAllDesktops = true;
    w.frameGeometry = {x: frame.x, y: frame.y, width: frame.width, height: frame.height};
    if (plasma6) workspace.activeWindow = w; else workspace.activeClient = w;
}

function act(command) {
    var ids = command.ids || [];
    var listed = allWindows();
    for (var i = 0; i < listed.length; ++i) {
        var w = listed[i];
        if (ids.indexOf(idOf(w)) < 0) continue;
        if (command.do === "place") {
            place(w, command.frame || {});
        } else if (command.do === "minimize") {
            w.minimized = true;
        } else if (command.do === "activate") {
            w.minimized = false;
            if (plasma6) workspace.activeWindow = w; else workspace.activeClient = w;
        }
    }
}

// The app answers "Next" when it has something to do (or after a while,
// with nothing), so requests reach the script without polling.
function next() {
    if (stopped) return;
    answerDue.start();
    callDBus(partner, path, iface, "Next", function (reply) {
        if (stopped) return;
        var command = null;
        try { command = JSON.parse(String(reply)); } catch (e) { command = null; }
        if (command && command.do === "stop") {
            stopped = true;
            answerDue.stop();
            return;
        }
        if (command) act(command);
        next();
    });
}

answerDue.timeout.connect(function () { checkPartner(next); });
reportSoon.timeout.connect(function () { send(); });

var windows = allWindows();
for (var i = 0; i < windows.length; ++i) watchWindow(windows[i]);
if (plasma6) {
    workspace.windowAdded.connect(function (w) { watchWindow(w); send(); });
    workspace.windowRemoved.connect(function (w) { send(w); });
    workspace.windowActivated.connect(function () { send(); });
} else {
    workspace.clientAdded.connect(function (w) { watchWindow(w); send(); });
    workspace.clientRemoved.connect(function (w) { send(w); });
    workspace.clientActivated.connect(function () { send(); });
}
// The partner's process: only its windows are ever moved.
bus("GetConnectionUnixProcessID", partner, function (pid) {
    ownPid = Number(pid || 0);
});
send();
next();
