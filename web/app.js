// The stand-in web application: shows the local server's health and the
// local workspace's tasks, defines the page hooks the app calls, and can post
// to every page bridge the app registered. `window.tovrenStandIn` offers the
// same actions to scripts (the end-to-end tests use it).
(function () {
  "use strict";

  var WORKSPACE = "local";
  var events = [];

  // A message each bridge understands, to start from in the form.
  var SAMPLES = {
    tovrenAudio: { version: 1, id: "music", state: "playing" },
    tovrenFocus: { version: 1, sessionId: "session-1", state: "running" },
    tovrenFocusWindow: { version: 1, view: "compact" },
    tovrenExternal: { op: "openExternal", url: "https://mail.google.com/mail/#all/example" },
    tovrenNotify: { v: 1, op: "show", title: "Planning", body: "Time to plan the day.", route: "/planning" },
    tovrenSky: { v: 1, op: "getState" },
    tovrenCalendar: { v: 1, op: "getState" },
    tovrenBlocker: { v: 1, op: "getState" }
  };

  function $(id) { return document.getElementById(id); }

  function secret() {
    return typeof window.__TOVREN_PAGE_SECRET__ === "string" ? window.__TOVREN_PAGE_SECRET__ : null;
  }

  // One call of the local API: { status, body } with the JSON body parsed
  // when it is JSON.
  async function api(method, path, body, options) {
    var headers = { "Accept": "application/json" };
    var withSecret = !(options && options.withoutSecret);
    if (withSecret && secret()) headers["x-tovren-page"] = secret();
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (options && options.mutation) headers["x-tovren-mutation"] = options.mutation;
    var response = await fetch(path, {
      method: method,
      headers: headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store"
    });
    var text = await response.text();
    var parsed = text;
    try { parsed = JSON.parse(text); } catch (e) { /* not JSON */ }
    return { status: response.status, body: parsed };
  }

  function randomId() {
    var bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }

  async function createTask(title) {
    var task = { id: "t-" + randomId(), title: title };
    var answer = await api("POST", "/api/workspace/" + WORKSPACE + "/tasks", task, { mutation: "m-" + randomId() });
    await showTasks();
    return answer;
  }

  async function wipe() {
    var answer = await api("POST", "/api/wipe", {});
    await showTasks();
    return answer;
  }

  // Why the engine refused the catalogue a mirror sent.
  var CATALOGUE_REFUSALS = {
    signature: "it carries no valid signature",
    key: "its signature does not match this copy's key (it was signed with another key, or changed after it was signed)",
    payload: "it is signed, but what it holds is not a catalogue this copy can read"
  };

  function catalogueNotice(catalogue) {
    if (!catalogue || !catalogue.refused) return "";
    var why = CATALOGUE_REFUSALS[catalogue.refused] || catalogue.refused;
    return "The sound-pack catalogue from the mirror was refused: " + why + ". " +
      (catalogue.usingStored ? "Using the stored catalogue."
        : "No sound packs can be listed until the mirror sends a good one.");
  }

  // Sound packs: the modes the local server lists, one to install, one to
  // play. A mode's pieces come from the local server, which fetches them on
  // demand.
  var packsShown = null;
  async function showPacks() {
    var answer = await api("GET", "/api/packs");
    packsShown = JSON.stringify(answer.body);
    var list = $("packs");
    list.textContent = "";
    var rows = (answer.body && answer.body.packs) || [];
    var cache = answer.body && answer.body.cache;
    $("packs-cache").textContent = cache ? "Cache: " + cache.bytes + " of " + cache.cap + " bytes" : "";
    var notice = catalogueNotice(answer.body && answer.body.catalogue);
    $("packs-catalogue").textContent = notice;
    $("packs-catalogue").hidden = !notice;
    if (rows.length === 0) {
      var none = document.createElement("li");
      none.className = "muted";
      none.textContent = answer.body && answer.body.checking ? "Checking the catalogue…"
        : notice ? "No sound packs: the catalogue was refused." : "No sound packs.";
      list.appendChild(none);
    }
    rows.forEach(function (row) {
      var item = document.createElement("li");
      var text = row.mode + " (" + row.id + "): " + row.state + ", " + row.pieces.cached + "/" + row.pieces.total + " pieces";
      if (row.error) text += ", " + row.error;
      if (row.update) text += ", update " + row.update.state;
      item.appendChild(document.createTextNode(text + " "));
      var install = document.createElement("button");
      install.type = "button";
      install.textContent = row.state === "failed" ? "Retry" : "Install";
      install.onclick = function () { ensurePack(row.mode, row.state === "failed"); };
      item.appendChild(install);
      var play = document.createElement("button");
      play.type = "button";
      play.textContent = "Play";
      play.onclick = function () {
        playPack(row.mode).catch(function (error) { $("packs-playing").textContent = "Play: " + error.message; });
      };
      item.appendChild(play);
      list.appendChild(item);
    });
    return answer;
  }

  // The engine fetches its catalogue on its own (at start, then on a
  // timer): what it learns later shows without a click. Drawn again only
  // when it changed.
  async function watchPacks() {
    try {
      var answer = await api("GET", "/api/packs");
      if (JSON.stringify(answer.body) !== packsShown) await showPacks();
    } catch (error) { /* the server is away for a moment: next time */ }
  }

  async function ensurePack(mode, retry) {
    var answer = await api("POST", "/api/packs/" + encodeURIComponent(mode) + "/ensure", { retry: !!retry });
    await showPacks();
    return answer;
  }

  async function clearPacks() {
    var answer = await api("POST", "/api/packs/clear", {});
    await showPacks();
    return answer;
  }

  // Plays the first piece of the mode's active pack: its listing, then its
  // manifest, then the piece itself.
  async function playPack(mode) {
    var base = "/audio/produced/" + encodeURIComponent(mode) + "/";
    var listing = await (await fetch(base + "packs.json", { cache: "no-store" })).json();
    var pack = listing.packs && listing.packs[0];
    if (!pack) throw new Error("no pack installed for " + mode);
    var manifest = await (await fetch(base + encodeURIComponent(pack.id) + "/manifest.json")).json();
    var file = null;
    (manifest.stems || []).some(function (stem) {
      var piece = (stem.pieces || [])[0];
      if (piece) file = piece.file;
      return !!file;
    });
    if (!file) throw new Error("the pack lists no piece");
    var response = await fetch(base + encodeURIComponent(pack.id) + "/" + encodeURIComponent(file));
    if (!response.ok) throw new Error(file + ": " + response.status);
    var bytes = await response.blob();
    var player = $("packs-player");
    player.src = URL.createObjectURL(new Blob([bytes], { type: "audio/ogg" }));
    player.hidden = false;
    $("packs-playing").textContent = "Playing " + file + " of " + pack.id;
    await player.play().catch(function () { /* autoplay refused: the controls are shown */ });
    return { pack: pack.id, file: file, bytes: bytes.size };
  }

  function handlers() {
    var all = window.webkit && window.webkit.messageHandlers;
    return all ? Object.keys(all) : [];
  }

  // Posts to a page bridge; handlers with reply answer through the promise.
  async function post(name, body) {
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
    if (!handler) throw new Error("no bridge " + name);
    return await handler.postMessage(body);
  }

  // One request to the weather bridge.
  async function sky(op, fields) {
    return await post("tovrenSky", Object.assign({ v: 1, op: op }, fields || {}));
  }

  function renderWeather(state, weather) {
    var place = state && state.place;
    $("weather-place").textContent = place ? place.name + (place.region ? " (" + place.region + ")" : "")
                                           : "No place chosen.";
    var list = $("weather-days");
    list.textContent = "";
    (weather && weather.days || []).forEach(function (day) {
      var item = document.createElement("li");
      item.textContent = day.date + ": " + day.condition +
        (day.highC === null ? "" : ", " + Math.round(day.highC) + " °C");
      list.appendChild(item);
    });
    var attribution = $("weather-attribution");
    attribution.textContent = "";
    var mark = weather && weather.attribution;
    if (mark && mark.kind === "weatherkit") {
      var image = document.createElement("img");
      image.src = mark.markLight;
      image.alt = mark.serviceName;
      image.height = 16;
      attribution.appendChild(image);
      attribution.appendChild(document.createTextNode(" " + mark.serviceName + (weather.stale ? " (older forecast)" : "")));
    }
  }

  // Chooses the first place found for `query` (when given), then asks for the
  // forecast and shows it.
  async function showWeather(query) {
    var state = await sky("getState");
    if (query) {
      var found = await sky("geocode", { attempt: "a-" + randomId(), query: query });
      if (!found.results || !found.results.length) throw new Error("not-found");
      state = await sky("setLocation", { token: found.results[0].token, expectRev: state.rev });
      if (state.error) throw new Error(state.error);
    }
    var weather = await sky("getWeather");
    renderWeather(state, weather);
    return weather;
  }

  // The calendar bridge: the mirror's state, the timeboxes this page plans
  // (mirrored into the desktop calendar as one plan) and the coming week.
  var timeboxes = [];
  var calendarRev = 0;

  // An instant as the calendar bridge reads it: UTC, whole seconds.
  function isoSeconds(when) {
    return new Date(when).toISOString().replace(/\.\d{3}Z$/, "Z");
  }

  function calendar(op, fields) {
    return post("tovrenCalendar", Object.assign({ v: 1, op: op }, fields || {}));
  }

  function showCalendarState(state) {
    var write = state && state.write;
    $("calendar-state").textContent = !state ? "No calendar bridge in this copy."
      : "Access: " + state.access + "; mirroring " + (write && write.on ? "on" : "off") +
        (write && write.problem ? " (problem: " + write.problem + ")" : "");
  }

  // Turns mirroring on into the application's own local calendar when it
  // is off; answers the state.
  async function calendarOn() {
    var state = await calendar("getState");
    if (!state.write.on) {
      state = await calendar("setWrite", { on: true, account: "local", expectRev: state.rev, opId: uuid() });
      if (state.error) throw new Error(state.error);
    }
    showCalendarState(state);
    return state;
  }

  // Adds a timebox to the plan and mirrors the whole plan.
  async function mirrorTimebox(title, start, end) {
    var state = await calendarOn();
    var task = "task-" + randomId();
    timeboxes.push({ key: task + "/s1", taskId: task, sessionUid: "s1", title: title,
                     start: isoSeconds(start),
                     end: isoSeconds(end) });
    var from = new Date(Date.now() - 86400000);
    var to = new Date(Date.now() + 14 * 86400000);
    var answer = await calendar("syncTimeboxes", {
      epoch: state.epoch, rev: ++calendarRev, stateId: state.stateId, basedOnChangeSeq: state.changeSeq,
      window: { from: isoSeconds(from), to: isoSeconds(to) },
      items: timeboxes, props: { availability: "busy", reminderMin: null }
    });
    await showCalendarWeek();
    return answer;
  }

  // The events of the shown calendars over the coming week.
  async function showCalendarWeek() {
    var from = new Date();
    var to = new Date(Date.now() + 7 * 86400000);
    var answer = await calendar("events", { from: isoSeconds(from),
                                            to: isoSeconds(to), generation: 1 });
    var list = $("calendar-events");
    list.textContent = "";
    (answer && answer.events || []).forEach(function (event) {
      var item = document.createElement("li");
      item.textContent = event.start + ": " + (event.title || "(no title)");
      list.appendChild(item);
    });
    return answer;
  }

  // ---- Blocking: the "tovrenBlocker" bridge ----

  var blockerState = { list: null, state: null, apps: null, session: null, format: null };

  async function blocker(op, fields) {
    return await post("tovrenBlocker", Object.assign({ v: 1, op: op }, fields || {}));
  }

  function showBlockerReply(value) {
    $("blocker-reply").textContent = typeof value === "string" ? value : JSON.stringify(value);
  }

  // The browsers whose tabs are checked, as the native side names them.
  var browserNames = {
    safari: "Safari", chrome: "Chrome", arc: "Arc", brave: "Brave", edge: "Edge", dia: "Dia",
    firefox: "Firefox", chromium: "Chromium"
  };

  function browserName(raw) {
    return browserNames[raw] || raw;
  }

  async function refreshBlocker() {
    if (handlers().indexOf("tovrenBlocker") < 0) return null;
    var state = await blocker("getState");
    var list = await blocker("getList");
    blockerState.state = state;
    blockerState.list = list;
    var text = "Blocking " + (state.on ? "on" : "off") + ", " + state.items + " item(s), " +
      state.schedule.windows + " window(s)";
    if (state.session) {
      text += "; session " + state.session.sessionId + (state.session.blocking ? " blocks" : " does not block") +
        (state.session.armed ? " (armed)" : "") + (state.session.stoppedBy ? ", stopped by " + state.session.stoppedBy : "");
    }
    if (state.schedule.blocking) text += "; the schedule blocks now";
    if (state.schedule.stretch) text += " (from " + state.schedule.stretch.from +
      (state.schedule.stretch.until ? " until " + state.schedule.stretch.until : "") + ")";
    if (state.schedule.stoppedUntil) text += "; stopped until " + state.schedule.stoppedUntil;
    text += "; open at login: " + state.schedule.openAtLogin;
    if (state.saveProblem) text += ". Changes are not being saved: " + state.saveProblem;
    var helper = state.desktopHelper && state.desktopHelper.advice ? state.desktopHelper.advice : "";
    if (helper) text += ". " + helper;
    $("blocker-state").textContent = text;
    $("blocker-state").className = state.saveProblem || helper ? "bad" : "muted";
    $("blocker-on").checked = list.on;
    $("blocker-sites").value = list.items.filter(function (item) { return item.id.indexOf("site:") === 0; })
      .map(function (item) { return item.id.slice(5); }).join(" ");
    var browsers = $("blocker-browsers");
    browsers.textContent = "";
    state.browsers.forEach(function (entry) {
      var button = document.createElement("button");
      button.type = "button";
      button.dataset.browser = entry.browser;
      button.textContent = browserName(entry.browser) + ": " + entry.permission +
        (entry.permission === "denied" ? ", restart it once after asking" : "") + " (ask)";
      button.onclick = function () {
        blocker("requestPermission", { browser: entry.browser }).then(showBlockerReply, function (e) {
          showBlockerReply("error: " + e.message);
        }).then(refreshBlocker);
      };
      browsers.appendChild(button);
    });
    if (state.otherBrowsers.length)
      browsers.appendChild(document.createTextNode(" Tabs cannot be checked in: " + state.otherBrowsers.join(", ")));
    return state;
  }

  function selectedItems() {
    var items = [];
    $("blocker-sites").value.split(/\s+/).filter(Boolean).forEach(function (host) {
      items.push({ id: "site:" + host.toLowerCase(), name: host });
    });
    Array.prototype.forEach.call(document.querySelectorAll("#blocker-apps input:checked"), function (box) {
      items.push({ id: box.value, name: box.dataset.name });
    });
    if (!blockerState.apps && blockerState.list) {
      blockerState.list.items.forEach(function (item) {
        if (item.id.indexOf("app:") === 0) items.push(item);
      });
    }
    return items;
  }

  // The blocker takes at most this many sites and apps; a longer list it
  // refuses whole, saying no more than "invalid".
  var MOST_BLOCKED = 200;

  // Replaces the list; `windows` undefined keeps the stored windows. A list
  // the blocker refuses fails with what is wrong with it, as far as the page
  // can tell: the blocker's refusal names no rule.
  async function saveBlockList(on, items, windows) {
    if (items.length > MOST_BLOCKED) {
      throw new Error("nothing was saved: at most " + MOST_BLOCKED + " sites and apps can be blocked, " +
                      "and this list has " + items.length);
    }
    var list = blockerState.list || await blocker("getList");
    var message = { on: on, items: items, expectRev: list.rev };
    if (windows !== undefined) message.windows = windows;
    var answer;
    try {
      answer = await blocker("setList", message);
    } catch (error) {
      if (error.message !== "invalid") throw error;
      throw new Error("nothing was saved: the blocker refused the list (invalid); each site is a host " +
                      "name such as example.org, named once, and a window starts and ends on a quarter hour");
    }
    if (answer.list) blockerState.list = answer.list;
    showBlockerReply(answer);
    await refreshBlocker();
    return answer;
  }

  async function scanApps() {
    var apps = await blocker("scanApps");
    blockerState.apps = apps;
    var chosen = {};
    (blockerState.list ? blockerState.list.items : []).forEach(function (item) { chosen[item.id] = true; });
    var list = $("blocker-apps");
    list.textContent = "";
    apps.forEach(function (app) {
      var item = document.createElement("li");
      var label = document.createElement("label");
      var box = document.createElement("input");
      box.type = "checkbox";
      box.value = app.id;
      box.dataset.name = app.name;
      box.checked = !!chosen[app.id];
      label.appendChild(box);
      if (app.icon) {
        var image = document.createElement("img");
        image.src = app.icon;
        image.width = image.height = 16;
        image.alt = "";
        label.appendChild(image);
      }
      label.appendChild(document.createTextNode(" " + app.name));
      item.appendChild(label);
      list.appendChild(item);
    });
    return apps;
  }

  // The focus session the page runs is kept with its task in the local
  // workspace, as the page's own record of it: a page loaded after a crash
  // finds it there and tells the blocker again, since a session restored
  // from the blocker's file blocks only once the page confirms it.
  var FOCUS_TASK = "standin-focus";

  async function keptFocusSession() {
    var answer = await api("GET", "/api/workspace/" + WORKSPACE + "/tasks/" + FOCUS_TASK);
    return answer.status === 200 && answer.body && answer.body.focusSession || null;
  }

  async function keepFocusSession(session) {
    var answer = await api("POST", "/api/workspace/" + WORKSPACE + "/tasks",
                           { id: FOCUS_TASK, title: session.taskTitle, focusSession: session },
                           { mutation: "m-" + randomId() });
    if (answer.status !== 201) throw new Error("the session was not kept: " + answer.status);
  }

  async function forgetFocusSession() {
    await api("DELETE", "/api/workspace/" + WORKSPACE + "/tasks/" + FOCUS_TASK, undefined,
              { mutation: "m-" + randomId() });
  }

  // Tells the blocker of the session and arms it with the token the engine
  // offers (only a session it has not seen in work yet gets one).
  async function syncFocusSession(session) {
    var synced = await blocker("sync", { session: session });
    if (synced.armToken) await blocker("arm", { sessionId: session.sessionId, armToken: synced.armToken });
    return synced;
  }

  // The session's end as the blocker hears it: the snapshot one revision on,
  // in its ended phase. The blocker then lets the session go, so that the
  // next one can start; a release alone would keep it, switched off, and
  // refuse every other session.
  function endedSnapshot(session) {
    return Object.assign({}, session, { rev: session.rev + 1, phase: "ended", remainingSec: 0 });
  }

  // A session the blocker holds without this page's record of it (only its
  // id and revision are known): ended all the same, or it could never end.
  function unkeptSnapshot(held) {
    var now = Date.now();
    return {
      sessionId: held.sessionId, rev: held.rev, mode: "solo", phase: "work", taskTitle: "",
      startAt: new Date(now - 1000).toISOString(), endsAt: new Date(now).toISOString(), remainingSec: 0
    };
  }

  // The session ends when its time has run out, whether or not anyone looks.
  var focusTimer = null;

  function watchFocusSession(session) {
    clearTimeout(focusTimer);
    focusTimer = null;
    if (!session) return;
    focusTimer = setTimeout(function () {
      focusTimer = null;
      finishSession(session).then(function (answer) {
        showBlockerReply({ ranOut: session.sessionId, blocker: answer });
        return refreshBlocker();
      }).catch(function (error) { showBlockerReply("error: " + error.message); });
    }, Math.max(0, Date.parse(session.endsAt) - Date.now()));
  }

  // Ends the session in the blocker (and clears any exit the app recorded
  // for it), then forgets the page's record (the page keeps one session at
  // most). A blocker that no longer holds it (it ended, or another session
  // is stored) has nothing to end: the record goes all the same.
  async function finishSession(session) {
    if (blockerState.session && blockerState.session.sessionId === session.sessionId) {
      blockerState.session = null;
      watchFocusSession(null);
    }
    var answer;
    try {
      answer = await blocker("sync", { session: endedSnapshot(session) });
      await blocker("clearPendingExit", { sessionId: session.sessionId });
    } catch (error) {
      answer = { error: error.message };
    }
    await forgetFocusSession();
    return answer;
  }

  // The page's own work on the focus session runs one step at a time, in
  // the order asked: what it does at load with the session it found, Start
  // and End. The load's step reads the kept session and takes it up, so it
  // would take up a session started meanwhile and arm it before the start
  // does; an End pressed while a start is under way would find nothing to
  // end yet, and the session would run on.
  var focusTurn = Promise.resolve(null);
  function inFocusTurn(step) {
    var run = focusTurn.catch(function () { return null; }).then(step);
    focusTurn = run;
    return run;
  }

  // Reports a solo session in work, `minutes` long (25 unless given), and
  // arms it: what the focus view does when a session starts. The session is
  // kept before the blocker hears of it, so that a crash in between loses
  // nothing.
  function startFocusSession(minutes) {
    return inFocusTurn(function () { return startFocusSessionNow(minutes); });
  }

  async function startFocusSessionNow(minutes) {
    var now = Date.now();
    var seconds = Math.round((minutes || 25) * 60);
    var session = {
      sessionId: "standin-" + randomId(), rev: 1, mode: "solo", phase: "work", taskTitle: "Stand-in focus",
      startAt: new Date(now).toISOString(), endsAt: new Date(now + seconds * 1000).toISOString(),
      remainingSec: seconds
    };
    await keepFocusSession(session);
    var synced = await syncFocusSession(session);
    if (!synced.armToken) throw new Error("no arm token: " + JSON.stringify(synced));
    blockerState.session = session;
    watchFocusSession(session);
    await refreshBlocker();
    return session;
  }

  // On load: the kept session goes on when it still runs. One that ran out
  // meanwhile, or that the app ended by quitting (the blocker still holds
  // its exit), is ended instead; one the blocker no longer takes (ended, or
  // too old) is forgotten. A session the blocker holds that the page keeps
  // no record of is ended: nothing else would ever end it.
  async function resumeFocusSession() {
    var state = await blocker("getState");
    var session = await keptFocusSession();
    if (session) {
      var exited = state.pendingExit && state.pendingExit.sessionId === session.sessionId;
      if (exited || Date.parse(session.endsAt) <= Date.now()) {
        return { ended: session.sessionId, blocker: await finishSession(session) };
      }
      var synced = await syncFocusSession(session);
      if (synced.ignored) {
        await forgetFocusSession();
        return synced;
      }
      blockerState.session = session;
      watchFocusSession(session);
      return synced;
    }
    if (state.session) {
      return { ended: state.session.sessionId, blocker: await finishSession(unkeptSnapshot(state.session)) };
    }
    return null;
  }

  // The person ends the session: the page's own, else whatever session the
  // blocker holds.
  function endFocusSession() {
    return inFocusTurn(endFocusSessionNow);
  }

  async function endFocusSessionNow() {
    var session = blockerState.session || await keptFocusSession();
    if (!session) {
      var state = await blocker("getState");
      if (!state.session) return "nothing to end: no focus session runs";
      session = unkeptSnapshot(state.session);
    }
    var answer = await finishSession(session);
    await refreshBlocker();
    return { ended: session.sessionId, blocker: answer };
  }

  // The app quits (the person, a logout or the system): the session ends
  // here, the blocker hears of its end and the exit it recorded is cleared.
  async function finishFocusSession(sessionId) {
    var session = blockerState.session || await keptFocusSession();
    if (!session || session.sessionId !== sessionId) return { ok: true };
    if (handlers().indexOf("tovrenBlocker") >= 0) {
      await finishSession(session);
    } else {
      blockerState.session = null;
      await forgetFocusSession();
    }
    return { ok: true };
  }

  // "09:00-17:00" as a window on every day.
  function parseWindow(text) {
    var m = /^(\d{1,2}):(\d{2})-(\d{1,2}):(\d{2})$/.exec(text.trim());
    if (!m) throw new Error("write the window as 09:00-17:00");
    return { id: "w-" + randomId(), days: [1, 2, 3, 4, 5, 6, 7], start: m[1] * 60 + +m[2], end: m[3] * 60 + +m[4] };
  }

  // What the page did with the session it found at load, once done.
  var blockerSettled = Promise.resolve(null);

  function wireBlocker() {
    if (handlers().indexOf("tovrenBlocker") < 0) return;
    $("blocker").hidden = false;
    var report = function (promise) {
      return promise.then(function (value) { if (value !== undefined) showBlockerReply(value); },
                          function (error) { showBlockerReply("error: " + error.message); });
    };
    // One save of the list at a time: a second one sent before the first
    // is answered would carry the same revision and be refused as stale.
    var saving = document.querySelectorAll("#blocker-list-form button, #blocker-window-form button");
    var reportSave = function (save) {
      saving.forEach(function (button) { button.disabled = true; });
      report(Promise.resolve().then(save)).then(function () {
        saving.forEach(function (button) { button.disabled = false; });
      });
    };
    $("blocker-list-form").addEventListener("submit", function (event) {
      event.preventDefault();
      reportSave(function () { return saveBlockList($("blocker-on").checked, selectedItems()); });
    });
    $("blocker-window-form").addEventListener("submit", function (event) {
      event.preventDefault();
      reportSave(function () {
        return saveBlockList($("blocker-on").checked, selectedItems(), [parseWindow($("blocker-window").value)]);
      });
    });
    $("blocker-window-clear").onclick = function () {
      reportSave(function () { return saveBlockList($("blocker-on").checked, selectedItems(), []); });
    };
    $("blocker-scan").onclick = function () { report(scanApps().then(function (apps) { return apps.length + " apps"; })); };
    $("blocker-start").onclick = function () { report(startFocusSession(25)); };
    $("blocker-end").onclick = function () { report(endFocusSession()); };
    $("blocker-format").onclick = function () {
      blockerState.format = blockerState.format === "12h" ? "24h" : "12h";
      report(blocker("setTimeFormat", { timeFormat: blockerState.format }));
    };
    $("blocker-login").onclick = function () {
      var on = !(blockerState.state && blockerState.state.schedule.openAtLogin === "on");
      report(blocker("setOpenAtLogin", { on: on }).then(function (answer) { refreshBlocker(); return answer; }));
    };
    $("blocker-login-items").onclick = function () { report(blocker("openLoginItems")); };
    blockerSettled = inFocusTurn(function () {
      return resumeFocusSession().then(function (resumed) {
        return refreshBlocker().then(function () { return resumed; });
      });
    });
    report(blockerSettled.then(function () { return undefined; }));
  }

  function record(name, args) {
    events.push({ hook: name, args: Array.prototype.slice.call(args) });
    var list = $("events");
    if (events.length === 1) list.textContent = "";
    var item = document.createElement("li");
    item.textContent = name + "(" + Array.prototype.slice.call(args).map(function (a) { return JSON.stringify(a); }).join(", ") + ")";
    list.appendChild(item);
  }

  // Page hooks the app calls.
  window.__tovrenEndSession = async function (sessionId, at) {
    record("__tovrenEndSession", arguments);
    return await finishFocusSession(sessionId);
  };
  // The app says the blocker changed: the state shown follows.
  window.__tovrenBlockerChanged = function () {
    record("__tovrenBlockerChanged", arguments);
    refreshBlocker().catch(function () { /* shown on the next action */ });
  };
  ["__tovrenOpenBlockingEditor", "__tovrenTrelmarLink", "__tovrenOpenRitual"].forEach(function (name) {
    window[name] = function () { record(name, arguments); };
  });
  // The calendar changed outside (or the app refreshed it): read it again.
  window.__tovrenCalendarPoke = function () {
    record("__tovrenCalendarPoke", arguments);
    if (handlers().indexOf("tovrenCalendar") >= 0) showCalendarWeek().catch(function () {});
  };

  // Partner links: the page publishes its document id, subscribes once the
  // "tovrenNative" bridge exists, and takes the links one at a time, each
  // acknowledged before the next.
  function uuid() {
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.prototype.map.call(b, function (x) { return ("0" + x.toString(16)).slice(-2); }).join("");
    return [h.slice(0, 8), h.slice(8, 12), h.slice(12, 16), h.slice(16, 20), h.slice(20)].join("-");
  }
  window.__tovrenPartnerDocumentId = uuid();
  var partnerSubscriber = uuid();

  function partnerMessage(op, extra) {
    var body = { v: 1, op: op, subscriber: partnerSubscriber, documentId: window.__tovrenPartnerDocumentId };
    Object.keys(extra || {}).forEach(function (key) { body[key] = extra[key]; });
    return post("tovrenNative", body);
  }

  // Takes the waiting links; a push that comes meanwhile makes it look once
  // more when done.
  var partnerSubscribed = false;
  var partnerTaking = false;
  var partnerAgain = false;

  async function takePartnerLinks() {
    if (!partnerSubscribed) return;
    if (partnerTaking) {
      partnerAgain = true;
      return;
    }
    partnerTaking = true;
    try {
      do {
        partnerAgain = false;
        for (;;) {
          var answer = await partnerMessage("next");
          if (!answer || !answer.delivery) break;
          record("partnerLink", [answer.delivery]);
          await partnerMessage("ack", { id: answer.delivery.id });
        }
      } while (partnerAgain);
    } catch (error) {
      record("partnerError", [error.message]);
    } finally {
      partnerTaking = false;
    }
  }

  // Subscribes once, takes what waits already, then waits for the app to say
  // that another link came: no timer wakes the page while nothing happens.
  window.__tovrenPartnerLinksWaiting = function () {
    takePartnerLinks();
  };

  async function subscribePartnerLinks() {
    if (handlers().indexOf("tovrenNative") < 0) return;
    try {
      await partnerMessage("ready");
    } catch (error) {
      record("partnerError", [error.message]);
      return;
    }
    partnerSubscribed = true;
    await takePartnerLinks();
  }

  async function showHealth() {
    var target = $("health");
    try {
      var answer = await api("GET", "/api/health");
      if (answer.status === 200 && answer.body && answer.body.ok) {
        target.textContent = "Running (" + answer.body.service + ", instance " + answer.body.instanceId + ")";
        target.className = "ok";
      } else {
        target.textContent = "Unexpected answer: " + answer.status;
        target.className = "bad";
      }
    } catch (error) {
      target.textContent = "Not reachable: " + error.message;
      target.className = "bad";
    }
    $("secret").textContent = secret() ? "Page secret present." : "No page secret in this page.";
  }

  async function showTasks() {
    var list = $("tasks");
    var answer;
    try {
      answer = await api("GET", "/api/workspace/" + WORKSPACE + "/tasks");
    } catch (error) {
      answer = { status: 0, body: error.message };
    }
    list.textContent = "";
    var tasks = answer.status === 200 && answer.body && Array.isArray(answer.body.tasks) ? answer.body.tasks
              : (answer.status === 200 && Array.isArray(answer.body) ? answer.body : null);
    if (!tasks) {
      var item = document.createElement("li");
      item.className = "muted";
      item.textContent = "The workspace is not available (" + answer.status + ").";
      list.appendChild(item);
      return;
    }
    if (tasks.length === 0) {
      var none = document.createElement("li");
      none.className = "muted";
      none.textContent = "No tasks.";
      list.appendChild(none);
    }
    tasks.forEach(function (task) {
      var item = document.createElement("li");
      item.textContent = task.title;
      list.appendChild(item);
    });
  }

  // Why the task the person added last is not in the list; empty: nothing
  // to say.
  function showTaskNote(text) {
    $("task-note").textContent = text;
    $("task-note").hidden = !text;
  }

  function showBridges() {
    var names = handlers();
    $("bridges").textContent = names.length ? names.join(", ") : "No page bridges in this copy.";
    var select = $("bridge-name");
    select.textContent = "";
    names.forEach(function (name) {
      var option = document.createElement("option");
      option.value = option.textContent = name;
      select.appendChild(option);
    });
    select.onchange = function () {
      var sample = SAMPLES[select.value];
      $("bridge-body").value = JSON.stringify(sample || { v: 1, op: "getState" });
    };
    select.onchange();
    $("bridge-form").hidden = names.length === 0;
    $("bridge-reply").hidden = names.length === 0;
  }

  document.addEventListener("DOMContentLoaded", function () {
    $("task-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var field = $("task-title");
      var title = field.value.trim();
      if (!title) {
        showTaskNote("Nothing was added: a task needs a title.");
        field.focus();
        return;
      }
      showTaskNote("");
      field.value = "";
      var refused = function (why) {
        if (!field.value) field.value = title;
        showTaskNote("The task was not added: " + why + ".");
      };
      createTask(title).then(function (answer) {
        if (answer.status === 201) return;
        refused(answer.body && answer.body.error || "the workspace answered " + answer.status);
      }, function (error) { refused(error.message); });
    });
    $("weather-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var query = $("weather-query").value.trim();
      showWeather(query || null).catch(function (error) {
        $("weather-place").textContent = "Weather: " + error.message;
      });
    });
    $("bridge-form").addEventListener("submit", async function (event) {
      event.preventDefault();
      var out = $("bridge-reply");
      try {
        var reply = await post($("bridge-name").value, JSON.parse($("bridge-body").value));
        out.textContent = JSON.stringify(reply);
      } catch (error) {
        out.textContent = "error: " + error.message;
      }
    });
    // A file made by the page, saved through the app's save dialog.
    var notes = new Blob(["Notes from the stand-in page.\n"], { type: "text/plain" });
    $("download").href = URL.createObjectURL(notes);
    window.addEventListener("tovren:download", function (event) { record("tovren:download", [event.detail]); });
    $("packs-clear").addEventListener("click", function () { clearPacks(); });
    showPacks();
    setInterval(watchPacks, 5000);
    $("calendar-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var title = $("calendar-title").value.trim() || "Focus";
      var start = new Date($("calendar-start").value || Date.now() + 3600000);
      var minutes = parseInt($("calendar-minutes").value, 10) || 30;
      mirrorTimebox(title, start, start.getTime() + minutes * 60000).catch(function (error) {
        $("calendar-state").textContent = "Calendar: " + error.message;
      });
    });
    $("calendar-section").hidden = handlers().indexOf("tovrenCalendar") < 0;
    if (!$("calendar-section").hidden) {
      calendar("getState").then(showCalendarState).then(showCalendarWeek).catch(function (error) {
        $("calendar-state").textContent = "Calendar: " + error.message;
      });
    }
    showBridges();
    wireBlocker();
    subscribePartnerLinks();
    showHealth();
    showTasks();
  });

  window.tovrenStandIn = {
    secret: secret,
    api: api,
    createTask: createTask,
    wipe: wipe,
    handlers: handlers,
    post: post,
    showWeather: showWeather,
    showPacks: showPacks,
    ensurePack: ensurePack,
    clearPacks: clearPacks,
    playPack: playPack,
    calendar: calendar,
    calendarOn: calendarOn,
    mirrorTimebox: mirrorTimebox,
    showCalendarWeek: showCalendarWeek,
    blocker: blocker,
    refreshBlocker: refreshBlocker,
    saveBlockList: saveBlockList,
    scanApps: scanApps,
    startFocusSession: startFocusSession,
    endFocusSession: endFocusSession,
    blockerSettled: function () { return blockerSettled; },
    events: events
  };
})();
