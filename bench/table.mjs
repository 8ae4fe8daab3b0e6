// The performance table in one run: each figure measured as a user meets it
// (cards drawn, search typed in the app, the whole system's CPU, the memory of
// all processes), for Quillmark and, where it has the same figure, for the
// peer clipboard manager (CopyQ). Each program runs on its own private X
// display with the same copies, the two alternating; figures of several runs
// are medians.
//
// Usage: node bench/table.mjs [row ...]   (through bench/table)
// Rows: see ROWS below; none given runs them all, in that order.
import { spawn, execFileSync } from "node:child_process";
import { linkSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import CDP from "../tests/e2e/node_modules/chrome-remote-interface/index.js";
import { Page, binary, makeHome, repoRoot, sleep, startQuillmark, waitFor } from "../tests/e2e/harness.mjs";
import {
  commandLine, cpuOver, cpuUntilQuiet, filesIn, historyRows, insertHistory, median, memory, noisePng,
  ownClipboard, processTree, quantile, screenshotPng, startDisplay, trayIcons, unnamedThreadsCpuSeconds, xdotool,
} from "./lib.mjs";

const RUNS = Number(process.env.RUNS || 5);
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS || 30);
const SETTLE_MS = 8000;

// --- the two programs ------------------------------------------------------------

// Starts Quillmark as a user would (no switches of ours); with `debug` the page
// is reachable through the DevTools protocol, which the page rows need.
async function startOurs(display, { home = makeHome(), debug = false, bin = binary } = {}) {
  const env = { DISPLAY: display.env.DISPLAY, QTWEBENGINE_CHROMIUM_FLAGS: undefined };
  if (debug) {
    const app = await startQuillmark({ home, env });
    return { pid: app.proc.pid, home, app, stop: () => app.stop() };
  }
  const proc = spawn(bin, [], {
    env: { PATH: process.env.PATH, LANG: "C.UTF-8", QTWEBENGINE_DISABLE_SANDBOX: "1", ...home.env, ...env },
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return {
    pid: proc.pid,
    home,
    stop: async () => {
      proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

function peerEnv(display, home) {
  return { PATH: process.env.PATH, LANG: "C.UTF-8", DISPLAY: display.env.DISPLAY, ...home.env };
}

function copyq(display, home, ...args) {
  return execFileSync("copyq", args, { env: peerEnv(display, home), encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
}

async function startPeer(display, { home = makeHome() } = {}) {
  const proc = spawn("copyq", [], { env: peerEnv(display, home), stdio: "ignore" });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return {
    pid: proc.pid,
    home,
    ready: () => waitFor("the peer's server", () => /^\d+/.test(copyq(display, home, "count")), { timeout: 20000 }),
    count: () => Number(copyq(display, home, "count")),
    stop: async () => {
      try {
        await Promise.race([exited, sleep(1)]);
        copyq(display, home, "exit");
      } catch {
        proc.kill("SIGTERM");
      }
      const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

const PROGRAMS = {
  ours: { name: "Quillmark", start: startOurs },
  peer: { name: "peer", start: startPeer },
};

// One display per program for the whole run.
const displays = {};
async function displayOf(which) {
  displays[which] ??= await startDisplay();
  return displays[which];
}

// The two programs in turn, the first of each round alternating.
async function alternate(rounds, fn) {
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 ? ["peer", "ours"] : ["ours", "peer"];
    for (const which of order) await fn(which, i);
  }
}

// Started, with the list (ours) or the tray icon (the peer) up, and left to settle.
async function settledSession(which, options = {}) {
  const display = await displayOf(which);
  const session = await PROGRAMS[which].start(display, options);
  await session.ready?.();
  if (which === "ours")
    await waitFor("the history window", () => xdotool(display.env, "search", "--onlyvisible", "--pid", String(session.pid), "--name", "^main$"), { timeout: 30000 });
  await sleep(SETTLE_MS);
  return { display, session, tree: () => processTree(session.pid) };
}

// --- formatting ------------------------------------------------------------------

const ms = (x) => (Number.isFinite(x) ? `${Math.round(x)} ms` : "—");
const pct = (x) => (Number.isFinite(x) ? `${(x * 100).toFixed(2)} %` : "—");
const mib = (m) => `${m.rss.toFixed(0)} / ${m.pss.toFixed(0)} / ${m.uss.toFixed(0)} MiB`;
const secs = (x) => `${x.toFixed(2)} s`;

// --- rows ----------------------------------------------------------------------------

// xclip copy → the entry stored: ours polls its database through the page, the
// peer's own script polls its first item; both every 5 ms.
async function captureRow() {
  const ours = await startOurs(await displayOf("ours"), { debug: true });
  const main = await ours.app.page("main");
  const peerDisplay = await displayOf("peer");
  const peer = await startPeer(peerDisplay);
  await peer.ready();
  await sleep(SETTLE_MS);
  const times = { ours: [], peer: [] };
  const owners = [];
  try {
    await alternate(Math.max(RUNS, 10) * 2, async (which, i) => {
      const text = `capture probe ${i} ${which} ${Date.now()}`;
      const display = await displayOf(which);
      if (which === "ours") {
        const start = Date.now();
        owners.push(ownClipboard(display, text));
        await waitFor("the stored entry", async () => {
          const answer = await main.invoke("plugin:sql|select", {
            db: "sqlite:clipboard.db", query: "SELECT id FROM clipboard_items WHERE content = ?", values: [text] });
          return answer.ok && answer.value.length === 1;
        }, { interval: 5 });
        times.ours.push(Date.now() - start);
      } else {
        const watcher = spawn("copyq", ["eval",
          `var t = ${JSON.stringify(text)}; while (str(read(0)) != t) sleep(5); print(String(Date.now()))`],
        { env: peerEnv(display, peer.home), stdio: ["ignore", "pipe", "ignore"] });
        let out = "";
        watcher.stdout.on("data", (d) => (out += d));
        const done = new Promise((resolve) => watcher.on("exit", resolve));
        await sleep(300); // the watcher's own start
        const start = Date.now();
        owners.push(ownClipboard(display, text));
        await Promise.race([done, sleep(10000)]);
        watcher.kill();
        times.peer.push(Number(out.trim()) - start);
      }
      await sleep(300);
    });
  } finally {
    for (const owner of owners) owner.kill();
    await ours.stop();
    await peer.stop();
    ours.home.remove();
    peer.home.remove();
  }
  const cell = (xs) => `${ms(median(xs))} / ${ms(quantile(xs, 0.95))}`;
  return { figure: "xclip copy → stored entry, median / p95", ours: cell(times.ours), peer: cell(times.peer),
    goal: "median ≤ the peer's" };
}

// Process start → the tray icon docked in the tray host.
async function trayRow() {
  const times = { ours: [], peer: [] };
  await alternate(RUNS, async (which) => {
    const display = await displayOf(which);
    const before = trayIcons(display);
    const start = Date.now();
    const session = await PROGRAMS[which].start(display);
    await waitFor("the tray icon", () => trayIcons(display) > before, { interval: 5, timeout: 30000 });
    times[which].push(Date.now() - start);
    await session.ready?.();
    await session.stop();
    session.home.remove();
    await waitFor("the icon gone", () => trayIcons(display) <= before, { timeout: 10000 }).catch(() => {});
  });
  return { figure: "start → tray icon", ours: `${ms(median(times.ours))} (${times.ours.join(", ")})`,
    peer: `${ms(median(times.peer))} (${times.peer.join(", ")})`, goal: "≤ 2x the peer's" };
}

// A history of `entries` entries, every fourth an image (one 1280x800 picture
// under many names), put in through the page of a first start.
async function historyHome(entries) {
  const home = makeHome();
  const first = await startOurs(await displayOf("ours"), { home, debug: true });
  const main = await first.app.page("main");
  const images = join(home.localDir, "images");
  mkdirSync(images, { recursive: true });
  const source = join(images, "bench-source.png");
  writeFileSync(source, screenshotPng(1280, 800));
  await insertHistory(main, historyRows(entries, {
    imageEvery: 4,
    imageFile: (i) => {
      const name = `20250101${String(100000 + i).slice(1)}-bench-${i}.png`;
      linkSync(source, join(images, name));
      return { name, path: join(images, name) };
    },
  }));
  await first.stop();
  return home;
}

// In the page: resolves with the wall-clock time of the frame that first shows
// `count` cards (late: they were there before the probe came).
const CARDS_DRAWN = (count) => `new Promise((resolve) => {
  const enough = () => document.getElementsByClassName('clipboard-item').length >= ${count};
  const drawn = (late) => requestAnimationFrame(() => resolve({ at: Date.now(), late }));
  if (enough()) return drawn(true);
  const observer = new MutationObserver(() => { if (enough()) { observer.disconnect(); drawn(false); } });
  observer.observe(document, { childList: true, subtree: true });
})`;

// Process start → the first page of cards drawn in "main", over a history of 200 entries.
async function cardsRow() {
  const display = await displayOf("ours");
  const home = await historyHome(200);
  const times = [];
  const mapped = [];
  let late = 0;
  try {
    for (let run = 0; run < RUNS; run++) {
      const start = Date.now();
      const session = await startOurs(display, { home, debug: true });
      // The first page target, as early as it shows: the probe must be in before the cards.
      const target = (await session.app.targets())[0];
      const client = await CDP({ host: "127.0.0.1", port: session.app.port, target: target.id });
      const page = new Page(client, target);
      const shown = xdotoolWait(display, session.pid, start);
      const result = await page.evaluate(CARDS_DRAWN(10), { timeout: 30000 });
      times.push(result.at - start);
      mapped.push(await shown);
      if (result.late) late++;
      await client.close();
      await session.stop();
    }
  } finally {
    home.remove();
  }
  return { figure: "start → first page of cards drawn", ours: `${ms(median(times))} (${times.join(", ")}; window mapped at ${ms(median(mapped))})${late ? `, ${late} runs later than measured` : ""}`,
    peer: "—", goal: "≤ 800 ms" };
}

function xdotoolWait(display, pid, start) {
  return waitFor("the window mapped", () => xdotool(display.env, "search", "--onlyvisible", "--pid", String(pid), "--name", "^main$"),
    { interval: 10, timeout: 30000 }).then(() => Date.now() - start);
}

// Idle: CPU over IDLE_SECONDS with nothing on the clipboard, and the memory
// of all the program's processes; one session per program and run.
let idleResults = null;
function idleSessions() {
  idleResults ??= measureIdle();
  return idleResults;
}

async function measureIdle() {
  const results = { ours: [], peer: [] };
  await alternate(Math.min(RUNS, 3), async (which) => {
    const { display, session, tree } = await settledSession(which);
    const monitorBefore = unnamedThreadsCpuSeconds(session.pid);
    const cpu = await cpuOver(IDLE_SECONDS, { own: tree, x: () => [display.xPid] });
    const monitor = (unnamedThreadsCpuSeconds(session.pid) - monitorBefore) / IDLE_SECONDS;
    results[which].push({ own: cpu.own / IDLE_SECONDS, x: cpu.x / IDLE_SECONDS, monitor, memory: memory(tree()),
      processes: tree().map((pid) => commandLine(pid)) });
    await session.stop();
    session.home.remove();
  });
  return results;
}

const medianOf = (runs, pick) => median(runs.map(pick));
const memoryMedian = (runs) => ({
  rss: medianOf(runs, (r) => r.memory.rss), pss: medianOf(runs, (r) => r.memory.pss), uss: medianOf(runs, (r) => r.memory.uss) });

async function idleRow() {
  const r = await idleSessions();
  const cell = (runs) => `${pct(medianOf(runs, (x) => x.own))} (X server ${pct(medianOf(runs, (x) => x.x))})`;
  // Our clipboard monitor is the one thread we leave unnamed.
  const monitor = `; monitor thread ${pct(medianOf(r.ours, (x) => x.monitor))}`;
  return { figure: "idle CPU, nothing on the clipboard", ours: cell(r.ours) + monitor, peer: cell(r.peer), goal: "≤ 0.05 %" };
}

async function memoryRow() {
  const r = await idleSessions();
  const count = (runs) => runs[0]?.processes.length ?? 0;
  return { figure: "RSS / PSS / USS at idle, all processes", ours: `${mib(memoryMedian(r.ours))} (${count(r.ours)} processes)`,
    peer: `${mib(memoryMedian(r.peer))} (${count(r.peer)} processes)`, goal: "PSS ≤ 80 MiB" };
}

// Stored-image count: our PNG files, the peer's items.
function storedImages(which, session) {
  return which === "ours" ? filesIn(join(session.home.localDir, "images")).length : session.count();
}

// 20 distinct 1920x1080 pictures copied one after the other, each stored before the next.
async function imagesRow() {
  const pictures = Array.from({ length: 20 }, (_, i) => screenshotPng(1920, 1080, 1000 + i));
  const results = {};
  await alternate(1, async (which) => {
    const { display, session, tree } = await settledSession(which);
    const idle = memory(tree());
    let owner = null;
    for (const [i, picture] of pictures.entries()) {
      const before = storedImages(which, session);
      owner?.kill();
      owner = ownClipboard(display, picture, "image/png");
      await waitFor(`${which}: picture ${i + 1} stored`, () => storedImages(which, session) > before, { timeout: 60000 });
    }
    await cpuUntilQuiet({ own: tree });
    await sleep(3000);
    const pids = tree();
    const after = memory(pids);
    const largest = Math.max(...pids.map((pid) => memory([pid]).rss));
    results[which] = `RSS ${after.rss.toFixed(0)} MiB, largest process ${largest.toFixed(0)} MiB (idle ${idle.rss.toFixed(0)}, +${(after.rss - idle.rss).toFixed(0)})`;
    owner?.kill();
    await session.stop();
    session.home.remove();
  });
  return { figure: "after 20 distinct 1920x1080 images", ours: results.ours, peer: results.peer, goal: "≤ idle + 150 MiB" };
}

// Three 4K noise pictures in turn, each until all is quiet; then idle with the
// last on the clipboard; then one short text. The whole system: the program,
// the X server and the clipboard owner.
let noiseResults = null;
function noiseSessions() {
  noiseResults ??= measureNoise();
  return noiseResults;
}

async function measureNoise() {
  const results = {};
  const pictures = [noisePng(3840, 2160), noisePng(3840, 2160), noisePng(3840, 2160)];
  await alternate(1, async (which) => {
    const { display, session, tree } = await settledSession(which);
    const result = { ingest: [], idle: null, text: null };
    let owner = null;
    const groups = () => ({ own: tree, x: () => [display.xPid], owner: () => (owner ? [owner.pid] : []) });
    try {
      for (const picture of pictures) {
        owner?.kill();
        owner = ownClipboard(display, picture, "image/png");
        result.ingest.push(await cpuUntilQuiet(groups()));
      }
      const idle = await cpuOver(IDLE_SECONDS, groups());
      result.idle = Object.fromEntries(Object.entries(idle).map(([k, v]) => [k, v / IDLE_SECONDS]));
      owner.kill();
      owner = ownClipboard(display, `a short text ${Date.now()}`);
      result.text = await cpuUntilQuiet(groups());
    } finally {
      owner?.kill();
      await session.stop();
      session.home.remove();
    }
    results[which] = result;
  });
  return results;
}

const total = (cpu) => Object.values(cpu).reduce((a, b) => a + b, 0);

async function idleImageRow() {
  const r = await noiseSessions();
  const cell = (x) => `${pct(total(x.idle))} (own ${pct(x.idle.own)} + X ${pct(x.idle.x)} + owner ${pct(x.idle.owner)})`;
  return { figure: "idle CPU with a 4K noise image on the clipboard, whole system", ours: cell(r.ours), peer: cell(r.peer),
    goal: "≤ 0.1 % whole system" };
}

async function ingestRow() {
  const r = await noiseSessions();
  const cell = (x) => `${x.ingest.map((c) => secs(total(c))).join(", ")} (own ${x.ingest.map((c) => secs(c.own)).join(", ")})`;
  return { figure: "4K noise image ingest, CPU until quiet (1st, 2nd, 3rd)", ours: cell(r.ours), peer: cell(r.peer),
    goal: "≤ 3 s, flat" };
}

async function textRow() {
  const r = await noiseSessions();
  const cell = (x) => `${secs(total(x.text))} (own ${secs(x.text.own)})`;
  return { figure: "one short text copied with three 4K images in the history", ours: cell(r.ours), peer: cell(r.peer),
    goal: "≤ 0.1 s" };
}

// Idle with a short text owned by xclip, the whole system: the program (which
// reads a short text at every cycle), the X server and the owner. With
// BASELINE_BIN set, that build is measured in the same run, in turn with ours.
async function idleTextRow() {
  const builds = [["ours", binary]];
  if (process.env.BASELINE_BIN) builds.push(["baseline", process.env.BASELINE_BIN]);
  const runs = Object.fromEntries(builds.map(([name]) => [name, []]));
  const display = await displayOf("ours");
  for (let round = 0; round < Math.min(RUNS, 3); round++) {
    for (const [name, bin] of round % 2 ? [...builds].reverse() : builds) {
      const session = await startOurs(display, { bin });
      const owner = ownClipboard(display, `a short text ${Date.now()}`);
      try {
        await waitFor("the history window", () => xdotool(display.env, "search", "--onlyvisible", "--pid", String(session.pid), "--name", "^main$"), { timeout: 30000 });
        await sleep(SETTLE_MS);
        const monitorBefore = unnamedThreadsCpuSeconds(session.pid);
        const cpu = await cpuOver(IDLE_SECONDS, { own: () => processTree(session.pid), x: () => [display.xPid], owner: () => [owner.pid] });
        cpu.monitor = unnamedThreadsCpuSeconds(session.pid) - monitorBefore;
        runs[name].push(Object.fromEntries(Object.entries(cpu).map(([k, v]) => [k, v / IDLE_SECONDS])));
      } finally {
        owner.kill();
        await session.stop();
        session.home.remove();
      }
    }
  }
  const cell = (xs) => {
    const pick = (k) => median(xs.map((x) => x[k]));
    return `${pct(pick("own") + pick("x") + pick("owner"))} (own ${pct(pick("own"))}, of which the monitor thread ${pct(pick("monitor"))}; X ${pct(pick("x"))}; owner ${pct(pick("owner"))})`;
  };
  const baseline = runs.baseline ? `; baseline ${cell(runs.baseline)}` : "";
  return { figure: "idle CPU with a short text owned by xclip, whole system", ours: cell(runs.ours) + baseline, peer: "—",
    goal: "≤ 0.1 % whole system" };
}

// In the page: scrolls to the bottom and resolves with the time until a card
// not shown before is drawn (ids seen so far in window.__benchSeen).
const DEEPER = `(container) => new Promise((resolve) => {
  const seen = window.__benchSeen;
  const start = performance.now();
  const fresh = () => [...container.querySelectorAll('.clipboard-item[data-id]')].filter((c) => !seen.has(c.dataset.id));
  const observer = new MutationObserver(() => {
    const cards = fresh();
    if (!cards.length) return;
    observer.disconnect();
    for (const c of cards) seen.add(c.dataset.id);
    requestAnimationFrame(() => resolve(performance.now() - start));
  });
  observer.observe(container, { childList: true, subtree: true });
  container.scrollTop = container.scrollHeight;
})`;

// Scrolling 10 entries deeper with 2,700 cards already shown (3,000 entries, every fourth an image).
async function scrollRow() {
  const home = await historyHome(3000);
  const session = await startOurs(await displayOf("ours"), { home, debug: true });
  try {
    const main = await session.app.page("main");
    await waitFor("the first page", () => main.evaluate("document.querySelectorAll('.clipboard-item').length >= 10"));
    await sleep(2000); // the first page's thumbnails
    const rssFirst = memory(processTree(session.pid)).rss;
    const result = await main.evaluate(`(async () => {
      const container = document.querySelector('.infinite-scroll .n-scrollbar-container');
      const deeper = ${DEEPER};
      window.__benchSeen = new Set([...container.querySelectorAll('.clipboard-item[data-id]')].map((c) => c.dataset.id));
      const top = [];
      const deep = [];
      while (window.__benchSeen.size < 2800 && !document.querySelector('.no-more-indicator')) {
        const time = await Promise.race([deeper(container), new Promise((r) => setTimeout(() => r(null), 10000))]);
        if (time === null) return { stuck: window.__benchSeen.size };
        if (window.__benchSeen.size <= 60) top.push(time);
        if (window.__benchSeen.size > 2700) deep.push(time);
        await new Promise((r) => setTimeout(r, 50)); // the user's next turn of the wheel
      }
      return { top, deep, shown: window.__benchSeen.size };
    })()`, { timeout: 900000 });
    if (result.stuck !== undefined) throw new Error(`the list stopped loading at ${result.stuck} cards`);
    const rss = memory(processTree(session.pid)).rss;
    return { figure: "scrolling 10 entries deeper at 2,700 cards shown",
      ours: `${ms(median(result.deep))} (${ms(median(result.top))} at the top); RSS ${rssFirst.toFixed(0)} MiB at the first page, ` +
        `${rss.toFixed(0)} MiB at ${result.shown} cards`,
      peer: "—", goal: "< 100 ms at any depth, memory flat" };
  } finally {
    await session.stop();
    home.remove();
  }
}

// A keystroke in the search box at 100,000 entries: from the key to the first
// card of the new result drawn. Typing "#1234" narrows to a new first card at
// each key (every entry ends with its number).
async function searchRow() {
  const entries = 100_000;
  const home = makeHome();
  const session = await startOurs(await displayOf("ours"), { home, debug: true });
  try {
    const main = await session.app.page("main");
    await insertHistory(main, historyRows(entries));
    await main.evaluate("document.documentElement.dataset.ready = ''");
    await main.client.Page.reload({ ignoreCache: true });
    await waitFor("the reloaded page", () => main.evaluate("document.documentElement.dataset.ready === '1'"), { timeout: 30000 });
    await waitFor("the first page", () => main.evaluate("document.querySelectorAll('.clipboard-item').length >= 10"));
    const input = main.client.Input;
    const times = [];
    for (let run = 0; run < RUNS; run++) {
      // Ctrl+F works once the page has read its key bindings: pressed until the box opens.
      await waitFor("the search box", async () => {
        if (!(await main.evaluate("!!document.querySelector('.search-container')"))) {
          await input.dispatchKeyEvent({ type: "rawKeyDown", modifiers: 2, key: "f", code: "KeyF", windowsVirtualKeyCode: 70 });
          await input.dispatchKeyEvent({ type: "keyUp", modifiers: 2, key: "f", code: "KeyF", windowsVirtualKeyCode: 70 });
          await sleep(300);
        }
        return main.evaluate("document.activeElement?.id === 'search-input'");
      });
      let typed = "#";
      for (const key of "#1234") {
        typed = key === "#" ? "#" : typed + key;
        // The newest entry whose number starts with the digits typed.
        const digits = typed.slice(1);
        const first = digits ? Number(digits.padEnd(5, "9")) : entries - 1;
        await main.evaluate(`window.__benchSearch = new Promise((resolve) => {
          const matches = () => /#${first}(?!\\d)/.test(document.querySelector('.clipboard-item')?.textContent ?? '');
          const observer = new MutationObserver(() => {
            if (!matches()) return;
            observer.disconnect();
            requestAnimationFrame(() => resolve(Date.now()));
          });
          observer.observe(document, { childList: true, subtree: true, characterData: true });
        }), true`);
        const start = Date.now();
        await input.insertText({ text: key });
        const at = await main.evaluate("window.__benchSearch", { timeout: 30000 });
        times.push(at - start);
      }
      await input.dispatchKeyEvent({ type: "rawKeyDown", key: "Escape", code: "Escape", windowsVirtualKeyCode: 27 });
      await input.dispatchKeyEvent({ type: "keyUp", key: "Escape", code: "Escape", windowsVirtualKeyCode: 27 });
      await waitFor("the full list", () => main.evaluate(`/#${entries - 1}(?!\\d)/.test(document.querySelector('.clipboard-item')?.textContent ?? '')`));
    }
    return { figure: "a search keystroke at 100,000 entries, median / p95", ours: `${ms(median(times))} / ${ms(quantile(times, 0.95))}`,
      peer: "—", goal: "≤ 50 ms" };
  } finally {
    await session.stop();
    home.remove();
  }
}

// The scripts and styles of the built web application, all of them and those
// that the window "main" loads.
async function bundleRow() {
  const dist = join(repoRoot, "ui/dist/assets");
  const size = (name) => statSync(join(dist, name)).size;
  const code = readdirSync(dist).filter((n) => /\.(js|css)$/.test(n));
  const all = code.reduce((n, f) => n + size(f), 0);
  const session = await startOurs(await displayOf("ours"), { debug: true });
  try {
    const main = await session.app.page("main");
    // Custom-scheme loads leave no resource timing: the page's script and link elements name them.
    const loaded = await main.evaluate(
      "[...document.querySelectorAll('script[src], link[href]')].map((e) => new URL(e.src || e.href).pathname)");
    const ofMain = loaded.map((p) => p.split("/").pop()).filter((n) => code.includes(n)).reduce((n, f) => n + size(f), 0);
    const kb = (b) => `${Math.round(b / 1000).toLocaleString("en")} kB`;
    return { figure: "web bundle (scripts and styles)", ours: `${kb(ofMain)} loaded by "main"; ${kb(all)} in all`, peer: "—",
      goal: "≤ 700 kB" };
  } finally {
    await session.stop();
    session.home.remove();
  }
}

const ROWS = {
  capture: captureRow,
  tray: trayRow,
  cards: cardsRow,
  idle: idleRow,
  "idle-image": idleImageRow,
  "idle-text": idleTextRow,
  memory: memoryRow,
  images: imagesRow,
  ingest: ingestRow,
  text: textRow,
  scroll: scrollRow,
  search: searchRow,
  bundle: bundleRow,
};

const wanted = process.argv.slice(2);
for (const name of wanted)
  if (!ROWS[name]) {
    console.error(`unknown row "${name}"; rows: ${Object.keys(ROWS).join(", ")}`);
    process.exit(2);
  }

const lines = [["figure", "Quillmark", "peer", "goal"]];
let failed = false;
try {
  for (const [name, row] of Object.entries(ROWS)) {
    if (wanted.length && !wanted.includes(name)) continue;
    try {
      const r = await row();
      lines.push([r.figure, r.ours, r.peer, r.goal]);
      console.error(`${r.figure}: ${r.ours} | peer ${r.peer}`);
    } catch (error) {
      failed = true;
      lines.push([name, `failed: ${error.message.split("\n")[0]}`, "", ""]);
      console.error(`${name} failed:`, error);
    }
  }
} finally {
  for (const display of Object.values(displays)) display.stop();
}
console.log(lines.map((l) => `| ${l.join(" | ")} |`).join("\n").replace(/^(\|[^\n]*\|)$/m, "$1\n|---|---|---|---|"));
process.exit(failed ? 1 : 0);
