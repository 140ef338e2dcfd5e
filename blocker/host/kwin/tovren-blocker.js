// Tovren's blocker inside KWin, loaded only while a focus session blocks and
// unloaded when it stops. It tells the app which window is active and
// where the windows are (what an X11 client could read for itself), and
// minimises or activates the windows the app names, and keeps the app's own
// card over the window it covers, above every other window. Nothing else:
// it reads no window contents and runs nothing it is sent.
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
// The card: the partner's window placed last, while it lives; and its
// title, by which a card the partner shows again (after the person closed
// it) is held at once, before the partner could ask.
var card = null;
var cardCaption = "";
// What the card must be, as KWin's window properties; what KWin or the
// person changes is undone as soon as KWin tells of it. `kept` names it
// when KWin keeps it otherwise; full screen has none: KWin changes it only
// once the card's app has answered, so it is asked for at every change and
// never taken as kept.
var cardMust = [
    {property: "keepBelow", value: false, kept: "below other windows"},
    {property: "keepAbove", value: true, kept: "out of Keep Above"},
    {property: "onAllDesktops", value: true, kept: "on one desktop"},
    {property: "fullScreen", value: false, kept: null},
    {property: "minimized", value: false, kept: "minimised"},
    {property: "opacity", value: 1, kept: "transparent"}
];
// What KWin keeps on the card against the script ("minimised", ...): a
// window rule of the person's forces it. It is not tried again until KWin
// has read its settings anew (the rule may be gone) or for another card:
// trying at every change would fight KWin, which answers a card forced
// below by taking its Keep Above, and so on without end. The partner is
// told of it, and told again when it changes (null: no card).
var keptBack = [];
var keptBackTold = "null";
var retryKeptBack = false;
// The partner answers a waiting "Next" within 20 s; one silent longer has
// gone, or its answer was lost: the partner is looked at then.
var answerDue = new QTimer();
answerDue.singleShot = true;
answerDue.interval = 30000;
// Reports of many windows restacked at once go out as one.
var reportSoon = new QTimer();
reportSoon.singleShot = true;
reportSoon.interval = 0;
// So does putting the card back after what KWin did meanwhile.
var holdSoon = new QTimer();
holdSoon.singleShot = true;
holdSoon.interval = 0;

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
    holdSoon.stop();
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

// KWin 5.27 may hand out a new object for the same window each time.
function same(a, b) {
    return !!a && !!b && idOf(a) === idOf(b);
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
        keptAbove: !!w.keepAbove,
        ordinary: !!(w.normalWindow || w.dialog)
    };
}

// A window being closed: Plasma 6 still lists it (marked deleted) while
// it tells of its removal and of the next window's activation.
function closing(w, removed) {
    return !w || same(w, removed) || !!w.deleted;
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
    keptBackTold = JSON.stringify(card && !closing(card, removed) ? keptBack : null);
    callDBus(partner, path, iface, "Update", JSON.stringify({
        api: plasma6 ? "plasma6" : "kwin5",
        active: active ? idOf(active) : "",
        windows: windows,
        cardKeptBack: JSON.parse(keptBackTold)
    }));
}

function watchWindow(w) {
    if (!w) return;
    var changed = function () { send(); holdSoon.start(); };
    var held = function () { holdSoon.start(); };
    if (w.minimizedChanged) w.minimizedChanged.connect(changed);
    if (w.frameGeometryChanged) w.frameGeometryChanged.connect(changed);
    if (w.captionChanged) w.captionChanged.connect(changed);
    if (w.keepAboveChanged) w.keepAboveChanged.connect(changed);
    if (w.stackingOrderChanged) w.stackingOrderChanged.connect(function () {
        reportSoon.start();
        holdSoon.start();
    });
    if (w.keepBelowChanged) w.keepBelowChanged.connect(held);
    if (w.opacityChanged) w.opacityChanged.connect(held);
    if (w.fullScreenChanged) w.fullScreenChanged.connect(held);
    if (w.desktopsChanged) w.desktopsChanged.connect(held);
    if (w.desktopChanged) w.desktopChanged.connect(held);
}

function overlaps(a, b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

function onCurrentDesktop(w) {
    if (w.onAllDesktops) return true;
    if (!plasma6) return Number(w.desktop) === Number(workspace.currentDesktop);
    var current = workspace.currentDesktop;
    var desktops = w.desktops || [];
    for (var i = 0; i < desktops.length; ++i) {
        if (current && desktops[i] && desktops[i].id === current.id) return true;
    }
    return false;
}

// Another window the person made Keep Above or Full Screen, shown over the
// card: KWin stacks such a window above the card once it is active.
function standsOverCard(w) {
    return !same(w, card) && !closing(w) && !w.minimized && !w.specialWindow &&
           (w.keepAbove || w.fullScreen) && onCurrentDesktop(w) &&
           overlaps(w.frameGeometry, card.frameGeometry);
}

function cardShownAgain() {
    if (cardCaption === "" || ownPid === 0) return null;
    var listed = allWindows();
    for (var i = 0; i < listed.length; ++i) {
        var w = listed[i];
        if (!closing(w) && Number(w.pid || 0) === ownPid && String(w.caption || "") === cardCaption)
            return w;
    }
    return null;
}

// `w` as the card from now on; what KWin kept on another card is tried
// anew on it.
function takeCard(w) {
    if (!same(w, card)) keptBack = [];
    card = w;
}

// Puts the card back wherever KWin took it: kept above, never below, on
// every desktop, neither minimised nor full screen, opaque; and takes Keep
// Above and Full Screen from a window that stands over it, which stays
// shown and keeps the focus (a card raised by activating it would take the
// focus from the window in use each time).
function holdCard() {
    if (stopped) return;
    if (card && closing(card)) card = null;
    if (!card) {
        var shown = cardShownAgain();
        if (shown) takeCard(shown);
    }
    if (!card) return;
    var retry = retryKeptBack;
    retryKeptBack = false;
    var kept = [];
    for (var m = 0; m < cardMust.length; ++m) {
        var must = cardMust[m];
        var right = function () { return Number(card[must.property]) === Number(must.value); };
        if (right()) continue;
        if (!must.kept || retry || keptBack.indexOf(must.kept) < 0)
            card[must.property] = must.value;
        if (must.kept && !right()) kept.push(must.kept);
    }
    keptBack = kept;
    var listed = stacked();
    for (var i = 0; i < listed.length && !same(listed[i], card); ++i) {
        var w = listed[i];
        if (!standsOverCard(w)) continue;
        if (w.fullScreen) w.fullScreen = false;
        if (w.keepAbove) w.keepAbove = false;
    }
    if (JSON.stringify(keptBack) !== keptBackTold) send();
}

// KWin has read its settings anew: a window rule that kept something on
// the card may be gone, and the card is held again at once.
function reconfigured() {
    retryKeptBack = true;
    holdSoon.start();
}

// The card: moved to the frame it covers, kept above on every desktop,
// and brought to the front; held there from now on.
function place(w, frame) {
    if (ownPid === 0 || Number(w.pid || 0) !== ownPid) return;
    if (!(frame.width > 0 && frame.height > 0)) return;
    takeCard(w);
    cardCaption = String(w.caption || "");
    holdCard();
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
holdSoon.timeout.connect(holdCard);

function added(w) {
    watchWindow(w);
    send();
    holdSoon.start();
    // A partner gone without unloading (killed) is heard of here, rather
    // than only once its "Next" is overdue.
    checkPartner(function () {});
}

function removed(w) {
    if (same(w, card)) card = null;
    send(w);
}

function activated() {
    send();
    // An active window in full screen lies above every window kept above.
    holdSoon.start();
}

var windows = allWindows();
for (var i = 0; i < windows.length; ++i) watchWindow(windows[i]);
// Window rules are read with KWin's settings (its reconfigure, as the
// person's settings page asks for it), which KWin 5.27 and Plasma 6 tell
// their scripts through `options`.
if (typeof options !== "undefined" && options && options.configChanged)
    options.configChanged.connect(reconfigured);
if (plasma6) {
    workspace.windowAdded.connect(added);
    workspace.windowRemoved.connect(removed);
    workspace.windowActivated.connect(activated);
} else {
    workspace.clientAdded.connect(added);
    workspace.clientRemoved.connect(removed);
    workspace.clientActivated.connect(activated);
}
// The partner's process: only its windows are ever moved.
bus("GetConnectionUnixProcessID", partner, function (pid) {
    ownPid = Number(pid || 0);
});
send();
next();
