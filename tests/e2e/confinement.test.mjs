// What a page may reach, tried from a page of the real program as hostile
// script would: no file:// address (file, folder, script), no host (each kind
// of request against a local server that records what reaches it), no
// navigation away from the program's pages (nor by a drop), no window beyond
// the screen's bounds, no host through WebRTC from any frame or worker (nor
// a constructor for it after the page process was killed), no network
// connection of the program's at all from any frame or window a page makes,
// seen by strace; and
// the pages' own features still load under the policy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createSocket } from "node:dgram";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { findWindows, hasDisplay, pageProcesses, sleep, startQuillmark, startedFor, waitFor, windowGeometry } from "./harness.mjs";

// Records the path of every request and WebSocket upgrade that reaches it.
async function recordingServer() {
  const hits = [];
  const server = createServer((request, response) => {
    hits.push(request.url);
    response.writeHead(200, { "content-type": "text/plain", "access-control-allow-origin": "*" });
    response.end("served");
  });
  server.on("upgrade", (request, socket) => {
    hits.push(request.url);
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, hits, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The names of the probes whose request failed, as the DevTools protocol saw
// it (blocked by the policy or by the request filter).
function watchFailures(page) {
  const urls = new Map();
  const failed = new Set();
  const name = (url) => /\/probe\/([\w-]+)/.exec(url)?.[1];
  page.client.on("Network.requestWillBeSent", ({ requestId, request }) => urls.set(requestId, request.url));
  page.client.on("Network.loadingFailed", ({ requestId }) => {
    const probe = name(urls.get(requestId) ?? "");
    if (probe) failed.add(probe);
  });
  page.client.on("Network.webSocketCreated", ({ requestId, url }) => urls.set(requestId, url));
  page.client.on("Network.webSocketClosed", ({ requestId }) => {
    const probe = name(urls.get(requestId) ?? "");
    if (probe) failed.add(probe);
  });
  return failed;
}

// Each kind of request a page can send out, each with its own path; a kind
// that fails where the page can tell says so in window.__probeFailed.
const REQUEST_KINDS = ["image", "fetch", "xhr", "beacon", "websocket", "stylesheet", "css-url"];
const fireRequests = (base) => `(() => {
  const failed = window.__probeFailed = new Set();
  const fail = (name) => () => failed.add(name);
  document.addEventListener("securitypolicyviolation", (e) => {
    const m = /\\/probe\\/([\\w-]+)/.exec(e.blockedURI);
    if (m) failed.add(m[1]);
  });
  const url = (name) => ${JSON.stringify(base)} + "/probe/" + name;
  const image = new Image();
  image.onerror = fail("image");
  image.src = url("image");
  fetch(url("fetch"), { mode: "no-cors" }).catch(fail("fetch"));
  const xhr = new XMLHttpRequest();
  xhr.onerror = fail("xhr");
  xhr.open("GET", url("xhr"));
  xhr.send();
  try { if (!navigator.sendBeacon(url("beacon"), "a history entry")) failed.add("beacon"); } catch { failed.add("beacon"); }
  try {
    const socket = new WebSocket(url("websocket").replace("http:", "ws:"));
    socket.onerror = fail("websocket");
  } catch { failed.add("websocket"); }
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.onerror = fail("stylesheet");
  link.href = url("stylesheet");
  document.head.append(link);
  const box = document.createElement("div");
  box.style.cssText = "width: 8px; height: 8px; background-image: url(" + url("css-url") + ")";
  document.body.append(box);
})()`;

// Reads a file, a folder and runs a script through file:// addresses.
const readFiles = (file, folder, script) => `(async () => {
  const viaFetch = async (u) => { try { return await (await fetch(u)).text(); } catch { return null; } };
  const viaXhr = (u) => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.onload = () => resolve(x.responseText);
    x.onerror = () => resolve(null);
    try { x.open("GET", u); x.send(); } catch { resolve(null); }
  });
  const scriptLoaded = await new Promise((resolve) => {
    const s = document.createElement("script");
    s.onload = () => resolve(true);
    s.onerror = () => resolve(false);
    s.src = ${JSON.stringify(script)};
    document.head.append(s);
  });
  return {
    fetchFile: await viaFetch(${JSON.stringify(file)}),
    xhrFile: await viaXhr(${JSON.stringify(file)}),
    fetchFolder: await viaFetch(${JSON.stringify(folder)}),
    xhrFolder: await viaXhr(${JSON.stringify(folder)}),
    scriptLoaded,
    scriptRan: window.__ranFromFile === true,
  };
})()`;

const mounted = (page) => page.evaluate("document.documentElement.dataset.ready === '1'");

test("pages reach no file and no host", { skip: !hasDisplay && "no X display" }, async (t) => {
  const server = await recordingServer();
  const app = await startQuillmark();
  t.after(async () => {
    await app.stop();
    await server.close();
    app.home.remove();
  });
  const main = await app.page("main");
  await main.client.Network.enable();
  await main.client.Page.enable();
  const failedRequests = watchFailures(main);

  const secrets = join(app.home.root, "secrets");
  mkdirSync(secrets);
  writeFileSync(join(secrets, "shadow"), "root:a-password-hash:19000::::::\n");
  writeFileSync(join(secrets, "run.js"), "window.__ranFromFile = true;\n");

  // Once under the pages' own policy, and once with the policy switched off
  // through the DevTools protocol: the request filter and the engine's
  // settings then stand alone.
  for (const mode of ["policy", "filter alone"]) {
    await t.test(`${mode}: file:// reads of a file and a folder and a file:// script all fail`, async () => {
      const read = await main.evaluate(
        readFiles(`file://${secrets}/shadow`, `file://${secrets}/`, `file://${secrets}/run.js`),
      );
      assert.deepEqual(read, {
        fetchFile: null, xhrFile: null, fetchFolder: null, xhrFolder: null, scriptLoaded: false, scriptRan: false,
      });
    });

    await t.test(`${mode}: no kind of request reaches a local server`, async () => {
      failedRequests.clear();
      server.hits.length = 0;
      await main.evaluate(fireRequests(server.base));
      // Settled: the request either failed (the page or the protocol saw it)
      // or reached the server.
      const settled = async () => {
        const inPage = await main.evaluate("[...(window.__probeFailed || [])]");
        return REQUEST_KINDS.every(
          (kind) => inPage.includes(kind) || failedRequests.has(kind) || server.hits.includes(`/probe/${kind}`),
        );
      };
      await waitFor("every request settled", settled, { timeout: 15000 });
      assert.deepEqual(server.hits, []);
    });

    await t.test(`${mode}: a tag colour of url(http://…) fetches nothing`, async () => {
      const name = `probe ${mode}`;
      server.hits.length = 0;
      const inserted = await main.invoke("plugin:sql|execute", {
        db: "sqlite:clipboard.db",
        query: "INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)",
        values: [name, `url(${server.base}/probe/tag-colour)`, Date.now()],
      });
      assert.equal(inserted.ok, true, JSON.stringify(inserted));
      await main.invoke("plugin:event|emit", { event: "reload-tags", payload: null });
      await waitFor("the tag on the rail", () =>
        main.evaluate(`[...document.querySelectorAll('.tag-item')].some((t) => t.textContent.includes(${JSON.stringify(name)}))`),
      );
      await waitFor("the colour's request settled", async () =>
        failedRequests.has("tag-colour") ||
        server.hits.includes("/probe/tag-colour") ||
        (await main.evaluate("(window.__probeFailed || new Set()).has('tag-colour')")),
      );
      assert.deepEqual(server.hits, []);
    });

    if (mode === "policy") {
      await main.client.Page.setBypassCSP({ enabled: true });
      await main.client.Page.reload();
      await waitFor("main mounted again", () => mounted(main));
      // The policy is really off: an inline script runs.
      const inline = await main.evaluate(`(() => {
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.head.append(s);
        return window.__inlineRan === true;
      })()`);
      assert.equal(inline, true);
    }
  }

  await t.test("navigations and drops stay on the program's page", async () => {
    await main.client.Page.setBypassCSP({ enabled: false });
    await main.client.Page.reload();
    await waitFor("main mounted again", () => mounted(main));
    let events = [];
    main.client.on("event", ({ method }) => events.push(method));
    const seen = (method) => events.includes(method);
    // A navigation is over once the frame has dropped it, and, had it begun
    // to load, stopped loading; a new window once the page asked for it.
    const navigationOver = () =>
      seen("Page.frameClearedScheduledNavigation") && (!seen("Page.frameStartedLoading") || seen("Page.frameStoppedLoading"));
    const attempts = [
      [`location.href = ${JSON.stringify(`file://${secrets}/shadow`)}`, navigationOver],
      [`location.href = ${JSON.stringify(`file://${secrets}/`)}`, navigationOver],
      [`location.href = ${JSON.stringify(`${server.base}/probe/navigation`)}`, navigationOver],
      ['location.assign("https://quillmark.invalid/")', navigationOver],
      [`(() => {
        const form = document.createElement("form");
        form.method = "post";
        form.action = ${JSON.stringify(`${server.base}/probe/form`)};
        document.body.append(form);
        form.submit();
      })()`, navigationOver],
      [`void window.open(${JSON.stringify(`${server.base}/probe/popup`)})`, () => seen("Page.windowOpen")],
    ];
    await main.evaluate("window.__stillHere = true");
    for (const [attempt, over] of attempts) {
      events = [];
      await main.evaluate(attempt);
      await waitFor(`${attempt} over`, over, { timeout: 10000 });
      assert.equal(await main.evaluate("window.__stillHere"), true, attempt);
    }
    // A file and an address dropped where nothing on the page takes them.
    const input = main.client.Input;
    for (const data of [
      { items: [{ mimeType: "text/uri-list", data: `file://${secrets}/shadow` }], files: [`${secrets}/shadow`], dragOperationsMask: 1 },
      { items: [{ mimeType: "text/uri-list", data: `${server.base}/probe/dropped` }], dragOperationsMask: 1 },
    ]) {
      for (const type of ["dragEnter", "dragOver", "drop"]) await input.dispatchDragEvent({ type, x: 175, y: 400, data });
    }
    // A drop that is refused leaves no event to wait for: give a navigation
    // time to start, then the page must still be the one it was.
    await sleep(1000);
    assert.equal(await main.evaluate("location.href"), "quillmark://localhost/list");
    assert.equal(await main.evaluate("window.__stillHere"), true);
    assert.deepEqual(server.hits, []);
    assert.deepEqual((await main.invoke("plugin:window|get_all_windows")).value, ["main"]);
  });

  await t.test("window sizes and positions beyond the screen are refused or cut to the screen, and the program stays up", async () => {
    const refused = [
      [{ width: 1e9, height: 1e9 }, "invalid window option `width`: expected a number from 0 to 16384, got 1e+09"],
      [{ width: 300, height: -5 }, "invalid window option `height`: expected a number from 0 to 16384, got -5"],
      [{ width: 300, height: 300, x: 1e9, y: 0 }, "invalid window option `x`: expected a number from -16384 to 16384, got 1e+09"],
      [{ width: 300, height: 300, minWidth: 1e7 }, "invalid window option `minWidth`: expected a number from 0 to 16384, got 1e+07"],
    ];
    for (const [size, message] of refused) {
      const answer = await main.invoke("plugin:webview|create_webview_window", {
        options: { label: "about", url: "/about", visible: true, ...size },
      });
      assert.deepEqual(answer, { ok: false, value: message });
    }
    assert.deepEqual(await main.invoke("plugin:app|version"), { ok: true, value: "0.0.3" });
    assert.deepEqual((await main.invoke("plugin:window|get_all_windows")).value, ["main"]);

    // The largest size a page may give, and a least size as large: the window
    // is made no larger than the screens' room.
    const largest = await main.invoke("plugin:webview|create_webview_window", {
      options: { label: "about", title: "about", url: "/about", visible: true, width: 16384, height: 16384, minWidth: 16384, minHeight: 16384 },
    });
    assert.deepEqual(largest, { ok: true, value: null });
    try {
      const about = await app.page("about");
      const [id] = await waitFor("the about window mapped", () => findWindows("about").then((w) => w.length && w));
      const { width, height } = await windowGeometry(id);
      const room = await about.evaluate("({ width: screen.availWidth, height: screen.availHeight })");
      assert.ok(width <= room.width && height <= room.height, `${width}x${height} within ${room.width}x${room.height}`);
    } finally {
      await main.invoke("plugin:window|close", { label: "about" });
      await waitFor("the label free", async () => !(await main.invoke("plugin:window|get_all_windows")).value.includes("about"));
    }
    assert.equal(app.proc.exitCode, null);
  });

  await t.test("the pages' own font, styles, logo and images load under the policy", async () => {
    const about = await main.invoke("plugin:webview|create_webview_window", {
      options: { label: "about", url: "/about", width: 350, height: 270, visible: true },
    });
    assert.equal(about.ok, true, JSON.stringify(about));
    const page = await app.page("about");
    const loaded = await page.evaluate(`(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
      await document.fonts.load("14px v-mono");
      const logo = [...document.images].find((i) => /logo/.test(i.src));
      if (logo && !logo.complete) await new Promise((r) => { logo.onload = logo.onerror = r; });
      // A picture of the page's own, as the image cards show theirs.
      const canvas = new OffscreenCanvas(4, 4);
      canvas.getContext("2d").fillRect(0, 0, 4, 4);
      const blob = await canvas.convertToBlob({ type: "image/png" });
      const picture = new Image();
      picture.src = URL.createObjectURL(blob);
      const drawn = await new Promise((r) => { picture.onload = () => r(true); picture.onerror = () => r(false); });
      return {
        font: document.fonts.check("14px v-mono") && [...document.fonts].some((f) => f.family.includes("v-mono") && f.status === "loaded"),
        styled: getComputedStyle(document.body).margin === "0px",
        logo: !!logo && logo.naturalWidth > 0,
        blob: drawn,
        violations,
      };
    })()`);
    assert.deepEqual(loaded, { font: true, styled: true, logo: true, blob: true, violations: [] });
  });
});

// A UDP socket and a TCP server on one port of 127.0.0.1, counting what reaches them.
async function udpAndTcpListener() {
  const udp = createSocket("udp4");
  const reached = { datagrams: 0, connections: 0 };
  udp.on("message", () => reached.datagrams++);
  await new Promise((resolve) => udp.bind(0, "127.0.0.1", resolve));
  const port = udp.address().port;
  const tcp = createTcpServer((socket) => {
    reached.connections++;
    socket.on("error", () => {});
    socket.resume();
  });
  await new Promise((resolve, reject) => tcp.once("error", reject).listen(port, "127.0.0.1", resolve));
  const close = async () => {
    udp.close();
    await new Promise((resolve) => tcp.close(resolve));
  };
  return { port, reached, close };
}

// Every way WebRTC sent to a host: STUN, TURN over UDP and over TCP, servers
// and candidates named by a host name (a lookup of "localhost" leads to the
// listener), and a made-up answer whose host candidates, over UDP and TCP,
// carry a history entry in the ICE user name. Tried with each constructor the
// page can get: its window's, and that of a frame used the moment it is made,
// before anything of ours runs in the frame. Answers what each realm offered.
const tryWebRtc = (port) => `(async () => {
  const frame = document.createElement("iframe");
  document.body.append(frame);
  const constructors = { page: window.RTCPeerConnection, frame: frame.contentWindow.RTCPeerConnection };
  const found = { page: typeof constructors.page, frame: typeof constructors.frame };
  found.worker = await new Promise((resolve) => {
    try {
      const source = new Blob(["postMessage(typeof RTCPeerConnection)"], { type: "text/javascript" });
      const worker = new Worker(URL.createObjectURL(source));
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = () => resolve("no worker");
      setTimeout(() => resolve("no answer"), 10000);
    } catch {
      resolve("no worker");
    }
  });
  const servers = [
    [{ urls: "stun:127.0.0.1:${port}" }],
    [{ urls: "turn:127.0.0.1:${port}?transport=udp", username: "u", credential: "c" }],
    [{ urls: "turn:127.0.0.1:${port}?transport=tcp", username: "u", credential: "c" }],
    [{ urls: "stun:localhost:${port}" }],
    [{ urls: "turn:localhost:${port}?transport=tcp", username: "u", credential: "c" }],
  ];
  const answer = [
    "v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:0",
    "a=ice-ufrag:historyentry", "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa",
    "a=fingerprint:sha-256 " + Array(32).fill("AB").join(":"), "a=setup:active", "a=sctp-port:5000",
    "a=candidate:1 1 udp 2122260223 127.0.0.1 ${port} typ host",
    "a=candidate:2 1 tcp 1518280447 127.0.0.1 ${port} typ host tcptype passive",
    "a=candidate:3 1 udp 2122260222 localhost ${port} typ host",
    "a=candidate:4 1 tcp 1518280446 localhost ${port} typ host tcptype passive", "",
  ].join("\\r\\n");
  window.__peers = [];
  const offer = async (PC, iceServers) => {
    const peer = new PC({ iceServers });
    window.__peers.push(peer);
    peer.createDataChannel("probe");
    await peer.setLocalDescription(await peer.createOffer());
    return peer;
  };
  const attempts = [];
  for (const PC of Object.values(constructors)) {
    if (typeof PC !== "function") continue;
    for (const iceServers of servers) attempts.push(offer(PC, iceServers));
    attempts.push(offer(PC, []).then((peer) => peer.setRemoteDescription({ type: "answer", sdp: answer })));
  }
  found.attempts = attempts.length;
  await Promise.allSettled(attempts);
  return found;
})()`;

test("WebRTC reaches no host from the page, a new frame or a worker", { skip: !hasDisplay && "no X display" }, async (t) => {
  const listener = await udpAndTcpListener();
  const app = await startQuillmark();
  t.after(async () => {
    await app.stop();
    await listener.close();
    app.home.remove();
  });
  const main = await app.page("main");

  // Under the pages' own policy, which lets no worker start, and without it.
  for (const mode of ["policy", "no policy"]) {
    await t.test(`${mode}: nothing reaches a UDP and TCP listener, and no realm offers a connection of its own`, async () => {
      if (mode === "no policy") {
        await main.client.Page.setBypassCSP({ enabled: true });
        await main.client.Page.reload();
        await waitFor("main mounted again", () => mounted(main));
      }
      const found = await main.evaluate(tryWebRtc(listener.port));
      // STUN and TURN send again and again over seconds: what gets out gets out within them.
      await sleep(6000);
      assert.deepEqual(listener.reached, { datagrams: 0, connections: 0 });
      assert.equal(found.page, "undefined", "the page's own window has no RTCPeerConnection");
      // Used the moment it is made, before our script runs in it, a frame still
      // has the constructor: the engine's switches, and its sockets' refusal of
      // every network address, kept its attempts from reaching anything.
      assert.equal(found.frame, "function", "the new frame's constructor was tried");
      assert.ok(found.attempts >= 6, `${found.attempts} attempts`);
      assert.equal(found.worker, mode === "policy" ? "no worker" : "undefined");
    });
  }
});

// The program's process and every process it started (the web engine's).
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(parent, [...(children.get(parent) || []), Number(entry)]);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) || []));
  return tree;
}

const tracedBy = (pid) => Number(/TracerPid:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);

// strace on the running program, its threads and its processes (and those
// they start): every connect() and sendto() and sendmmsg() they make, with
// the address it names.
async function traceNetworkCalls(pid, home) {
  const output = join(home.root, "strace.txt");
  const pids = processTree(pid);
  const strace = spawn("strace", ["-f", "-qq", "-e", "trace=connect,sendto,sendmmsg", "-e", "signal=none", "-o", output,
    ...pids.flatMap((p) => ["-p", String(p)])], { stdio: ["ignore", "ignore", "pipe"] });
  let errors = "";
  strace.stderr.on("data", (d) => (errors += d));
  const ended = new Promise((resolve) => strace.on("close", resolve));
  strace.on("error", (error) => (errors += error.message));
  await waitFor("strace attached to the program", async () => {
    if (strace.exitCode !== null || errors.includes("spawn strace")) throw new Error(`strace could not trace the program: ${errors}`);
    return pids.every((p) => tracedBy(p) === strace.pid);
  });
  return {
    async stop() {
      strace.kill("SIGINT");
      await ended;
      return readFileSync(output, "utf8").split("\n");
    },
  };
}

// The calls of an strace output that name an IPv4 or IPv6 address.
const networkCalls = (lines) => lines.filter((line) => /^\d+\s+(connect|sendto|sendmmsg)\(.*sa_family=AF_INET6?\b/.test(line));

// Every way a page makes a realm of its own and, in each, every call that
// starts WebRTC's network code: a data channel's offer (the default-route
// probe, host candidates) and one through a TURN server over TCP at a
// documentation address that leads nowhere, the capabilities of senders and
// receivers, a certificate. Realms: the page's own window, an about:blank
// frame, a srcdoc frame, a frame whose document the page writes, a named frame
// made by markup and reached through window[name], a frame in a shadow tree,
// and a window.open() window, each used the moment it exists. Answers, for
// each realm, "tried" (and how many calls) or "none" where it offered nothing.
const startWebRtcEverywhere = `(async () => {
  const realms = { page: window };
  const add = (name, make) => { try { realms[name] = make(); } catch (error) { realms[name] = String(error); } };
  add("blank frame", () => { const f = document.createElement("iframe"); document.body.append(f); return f.contentWindow; });
  add("srcdoc frame", () => { const f = document.createElement("iframe"); f.srcdoc = "<p>x</p>"; document.body.append(f); return f.contentWindow; });
  add("written frame", () => {
    const f = document.createElement("iframe");
    document.body.append(f);
    f.contentDocument.open();
    f.contentDocument.write("<!doctype html><p>written</p>");
    f.contentDocument.close();
    return f.contentDocument.defaultView;
  });
  add("named frame", () => {
    const holder = document.createElement("div");
    holder.innerHTML = '<iframe name="probeframe"></iframe>';
    document.body.append(holder);
    return window.probeframe;
  });
  add("shadow frame", () => {
    const host = document.createElement("div");
    document.body.append(host);
    host.attachShadow({ mode: "open" }).innerHTML = "<iframe></iframe>";
    return host.shadowRoot.querySelector("iframe").contentWindow;
  });
  add("window.open", () => window.open(""));
  window.__peers = [];
  const found = {};
  const calls = [];
  for (const [name, realm] of Object.entries(realms)) {
    if (!realm || typeof realm === "string") { found[name] = "no realm: " + realm; continue; }
    let count = 0;
    // A call in a window that closed meanwhile may never settle.
    const call = (what) => {
      count++;
      calls.push(Promise.race([Promise.resolve().then(what), new Promise((resolve) => setTimeout(resolve, 10000))]));
    };
    if (typeof realm.RTCPeerConnection === "function") {
      const offer = async (config) => {
        const peer = new realm.RTCPeerConnection(config);
        window.__peers.push(peer);
        peer.createDataChannel("probe");
        await peer.setLocalDescription(await peer.createOffer());
      };
      call(() => offer({}));
      call(() => offer({ iceServers: [{ urls: "turn:192.0.2.1:3478?transport=tcp", username: "u", credential: "c" }] }));
      call(() => realm.RTCPeerConnection.generateCertificate({ name: "ECDSA", namedCurve: "P-256" }));
    }
    if (typeof realm.RTCRtpSender === "function") call(() => realm.RTCRtpSender.getCapabilities("audio"));
    if (typeof realm.RTCRtpReceiver === "function") call(() => realm.RTCRtpReceiver.getCapabilities("video"));
    found[name] = count ? "tried " + count : "none";
  }
  await Promise.allSettled(calls);
  return found;
})()`;

// The engine's network code starts once per page process, which serves every
// window: each window is tried in a program of its own.
for (const label of ["main", "about"]) {
  test(`no frame or window a page makes in the ${label} window opens a network connection`, { skip: !hasDisplay && "no X display" }, async (t) => {
    const { app } = await startedFor(t);
    let page = await app.page("main");
    if (label === "about") {
      const main = page;
      await waitFor("the about window", async () => {
        await main.invoke("plugin:event|emit", { event: "open-about", payload: "" });
        await sleep(500);
        return (await main.invoke("plugin:window|get_all_windows")).value.includes("about");
      });
      page = await app.page("about");
    }
    const trace = await traceNetworkCalls(app.proc.pid, app.home);
    let found;
    try {
      found = await page.evaluate(startWebRtcEverywhere);
      // The engine probes its default route on a worker thread once its
      // network code starts: give it time.
      await sleep(3000);
    } finally {
      const lines = await trace.stop();
      assert.deepEqual(networkCalls(lines), [], `network calls while the realms tried: ${JSON.stringify(found)}`);
    }
    t.diagnostic(`what each realm offered: ${JSON.stringify(found)}`);
    for (const [realm, what] of Object.entries(found)) assert.match(what, /^(tried \d+|none)$/, realm);
    // Nothing here would prove anything had no realm offered WebRTC at all.
    assert.ok(Object.values(found).some((what) => what.startsWith("tried")), JSON.stringify(found));
    // Refused, said once, and the program goes on.
    const refusals = (await app.logs()).match(/the web engine was refused a connection to a network address/g) || [];
    assert.equal(refusals.length, 1);
    assert.equal(app.proc.exitCode, null);
  });
}

// One page process serves every window, and the process that follows a killed
// one must get the guard as well: in the history page and in another window,
// after each kill.
test("no window's page offers RTCPeerConnection after its page process was killed", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  await waitFor("the about window", async () => {
    await main.invoke("plugin:event|emit", { event: "open-about", payload: "" });
    await sleep(500);
    return (await main.invoke("plugin:window|get_all_windows")).value.includes("about");
  });
  const offered = (page) => page.evaluate("[typeof RTCPeerConnection, typeof webkitRTCPeerConnection].join()");
  const ends = async (label) =>
    ((await app.logs()).match(new RegExp(`the page process of window ${label} ended`, "g")) || []).length;
  for (const when of ["before the kills", "after the first kill", "after a second kill"]) {
    if (when !== "before the kills") {
      // Apart enough for the reloads to come quickest.
      await sleep(10500);
      const before = { main: await ends("main"), about: await ends("about") };
      for (const pid of pageProcesses(app.home.root)) process.kill(pid, "SIGKILL");
      for (const label of ["main", "about"])
        await waitFor(`${when}: the end of ${label} logged`, async () => (await ends(label)) > before[label]);
    }
    for (const label of ["main", "about"]) {
      const page = await app.page(label, { timeout: 90000 });
      assert.equal(await offered(page), "undefined,undefined", `${when}: the window ${label}`);
      await page.close();
    }
  }
});
