// Drives the real program: starts the binary with private XDG folders and
// remote debugging, finds each window's page through the DevTools protocol,
// and offers helpers for the X server (windows, clipboard, keys).
import assert from "node:assert/strict";
import { spawn, execFile, execFileSync } from "node:child_process";
import { createHash, randomFillSync } from "node:crypto";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { crc32, deflateSync } from "node:zlib";
import CDP from "chrome-remote-interface";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");
export const binary = process.env.QUILLMARK_BIN || join(repoRoot, "build/quillmark");
export const hasDisplay = Boolean(process.env.DISPLAY);
export const identifier = "com.zov.Quillmark";
const run = promisify(execFile);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, { timeout = 20000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(interval);
  }
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
    server.on("error", reject);
  });
}

// Private HOME and XDG folders, so a test never touches the user's data.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "quillmark-e2e-"));
  const config = join(home, "config");
  const data = join(home, "data");
  const runtime = join(home, "runtime");
  for (const d of [config, data, runtime]) mkdirSync(d, { recursive: true, mode: 0o700 });
  return {
    root: home,
    env: { HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime },
    configDir: join(config, identifier),
    localDir: join(data, identifier),
    logDir: join(data, identifier, "logs"),
    autostartDir: join(config, "autostart"),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

export class Page {
  constructor(client, target) {
    this.client = client;
    this.target = target;
  }

  // A call never outlives `timeout`: a program that ends mid-call (exit,
  // restart) would otherwise leave it waiting for good.
  async evaluate(expression, { timeout = 60000 } = {}) {
    let timer;
    const expired = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`page call timed out after ${timeout} ms`)), timeout);
    });
    const { result, exceptionDetails } = await Promise.race([
      this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true }),
      expired,
    ]).finally(() => clearTimeout(timer));
    if (exceptionDetails) {
      const text = exceptionDetails.exception?.description || exceptionDetails.text;
      throw new Error(`page error: ${text}`);
    }
    return result.value;
  }

  // Calls a command through the window's own bridge, exactly as the page's
  // code does; answers {ok, value}. Negative ids never meet the page's own.
  invoke(key, args = {}) {
    return this.evaluate(`(async () => {
      const bridge = await window.__QM_READY__;
      const id = -2 - Math.floor(Math.random() * 1e9);
      return await new Promise((resolve) => {
        const onReply = (replyId, ok, payload) => {
          if (replyId !== id) return;
          bridge.reply.disconnect(onReply);
          resolve({ ok, value: JSON.parse(payload) });
        };
        bridge.reply.connect(onReply);
        bridge.call(id, ${JSON.stringify(key)}, ${JSON.stringify(JSON.stringify(args))});
      });
    })()`);
  }

  // Subscribes through the bridge and records every envelope in the page, in
  // window.__qmEvents[event], with its arrival time `at`; answers the listener id.
  async record(event, target = { kind: "Any" }) {
    return this.evaluate(`(async () => {
      const bridge = await window.__QM_READY__;
      window.__qmEvents = window.__qmEvents || {};
      window.__qmEvents[${JSON.stringify(event)}] = [];
      const channel = 900000 + Math.floor(Math.random() * 1e5);
      bridge.channel.connect((id, message) => {
        if (id === channel) window.__qmEvents[${JSON.stringify(event)}].push({ ...JSON.parse(message), at: Date.now() });
      });
      const id = -2 - Math.floor(Math.random() * 1e9);
      return await new Promise((resolve) => {
        const onReply = (replyId, ok, payload) => {
          if (replyId !== id) return;
          bridge.reply.disconnect(onReply);
          resolve(JSON.parse(payload));
        };
        bridge.reply.connect(onReply);
        bridge.call(id, "plugin:event|listen", JSON.stringify({
          event: ${JSON.stringify(event)}, target: ${JSON.stringify(target)}, handler: "__CHANNEL__:" + channel }));
      });
    })()`);
  }

  recorded(event) {
    return this.evaluate(`(window.__qmEvents && window.__qmEvents[${JSON.stringify(event)}]) || []`);
  }

  async screenshot(path) {
    const { data } = await this.client.Page.captureScreenshot({ format: "png" });
    const { writeFileSync } = await import("node:fs");
    writeFileSync(path, Buffer.from(data, "base64"));
  }

  async close() {
    await this.client.close().catch(() => {});
  }
}

export class Quillmark {
  constructor(proc, home, port) {
    this.proc = proc;
    this.home = home;
    this.port = port;
    this.out = "";
    this.err = "";
    this.pages = [];
    proc.stdout?.on("data", (d) => (this.out += d));
    proc.stderr?.on("data", (d) => (this.err += d));
    this.exited = new Promise((resolveExit) =>
      proc.on("exit", (code, signal) => resolveExit({ code, signal })),
    );
  }

  async targets() {
    const response = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return (await response.json()).filter((t) => t.type === "page");
  }

  // The DevTools target now showing the window with this label, known by its
  // address ("main" shows "/list", another window the path of its label):
  // after its page process ended a window shows a new page, a new target, and
  // a page without its bridge has no label to ask for.
  async windowTarget(label) {
    const path = label === "main" ? "/list" : `/${label}`;
    return (await this.targets()).find((target) => {
      const url = new URL(target.url, "about:blank");
      return url.protocol === "quillmark:" && url.host === "localhost" && url.pathname === path;
    });
  }

  // The page of the window with this label, once its bridge is connected
  // (and, with mounted, once the web application has mounted).
  async page(label, { timeout = 30000, mounted = true } = {}) {
    return waitFor(`the page of window "${label}"`, async () => {
      for (const target of await this.targets()) {
        let client;
        try {
          client = await CDP({ host: "127.0.0.1", port: this.port, target: target.id });
          await client.Runtime.enable();
          const page = new Page(client, target);
          const state = await page.evaluate(
            `({ label: window.__QM_LABEL__, bridge: !!window.__QM_BRIDGE__,
                mounted: document.documentElement.dataset.ready === "1" })`,
          );
          if (state.label === label && state.bridge && (!mounted || state.mounted)) {
            this.pages.push(page);
            return page;
          }
        } catch {
          // not ready yet
        }
        await client?.close().catch(() => {});
      }
      return null;
    }, { timeout, interval: 200 });
  }

  logs() {
    return readText(join(this.home.logDir, "logs.log"));
  }

  async stop() {
    for (const page of this.pages) await page.close();
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// Sends `calls` ([key, args] pairs) from the page through its bridge,
// `parallel` at a time, and answers how many answers `verdict` (page-side
// source, (ok, value) => string) gave each name.
export async function hammer(page, calls, { parallel = 8, verdict }) {
  return page.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    const calls = ${JSON.stringify(calls)};
    const verdict = ${verdict};
    const tally = {};
    let next = 0, id = -5000000;
    const one = (key, args) => new Promise((resolve) => {
      const mine = id--;
      const onReply = (replyId, ok, payload) => {
        if (replyId !== mine) return;
        bridge.reply.disconnect(onReply);
        resolve({ ok, value: JSON.parse(payload) });
      };
      bridge.reply.connect(onReply);
      bridge.call(mine, key, JSON.stringify(args));
    });
    const worker = async () => {
      while (next < calls.length) {
        const [key, args] = calls[next++];
        const { ok, value } = await one(key, args);
        const name = verdict(ok, value);
        tally[name] = (tally[name] || 0) + 1;
      }
    };
    await Promise.all(Array.from({ length: ${parallel} }, worker));
    return tally;
  })()`, { timeout: 120000 });
}

// Rows of a select on the history database through the page's own bridge.
export async function sql(page, query, values = []) {
  const answer = await page.invoke("plugin:sql|select", { db: "sqlite:clipboard.db", query, values });
  if (!answer.ok) throw new Error(answer.value);
  return answer.value;
}

// A large copied text (about `bytes`, 50 MB by default) in numbered lines, and
// its SHA-256; `storedDigest` gives that of an entry as SQLite itself reads it
// from the history file, so the two compare whole.
export function largeText(bytes = 50 * 1024 * 1024) {
  const line = (i) => `line ${String(i).padStart(8, "0")} of a large copy, ${"x".repeat(30)}\n`;
  const parts = [];
  for (let size = 0, i = 0; size < bytes; i++) {
    parts.push(line(i));
    size += parts[parts.length - 1].length;
  }
  const text = parts.join("");
  return { text, digest: createHash("sha256").update(text).digest("hex") };
}

export function storedDigest(home, id) {
  return execFileSync("python3", ["-c", `
import hashlib, sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
(content,) = db.execute("SELECT content FROM clipboard_items WHERE id = ?", (int(sys.argv[2]),)).fetchone()
print(hashlib.sha256(content.encode()).hexdigest())
`, join(home.configDir, "clipboard.db"), String(id)]).toString().trim();
}

export async function readText(path) {
  const { readFile } = await import("node:fs/promises");
  return readFile(path, "utf8");
}

// `stdio` replaces the piped standard streams; `shell` starts the binary
// through /bin/sh with this command line ("$0" is the binary, "$@" the args),
// e.g. to close a stream: 'exec "$0" "$@" >&-'. The shell execs, so the pid stays.
// `onSpawn` is called the moment the process exists. `bin` starts another
// build of the program (a benchmark's earlier build beside this one).
export async function startQuillmark({ home = makeHome(), args = [], env = {}, stdio = ["ignore", "pipe", "pipe"], shell, onSpawn, bin = binary } = {}) {
  const port = await freePort();
  const [program, argv] = shell ? ["/bin/sh", ["-c", shell, bin, ...args]] : [bin, args];
  const proc = spawn(program, argv, {
    env: {
      PATH: process.env.PATH,
      DISPLAY: process.env.DISPLAY,
      LANG: "C.UTF-8",
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...home.env,
      ...env,
    },
    stdio,
  });
  onSpawn?.(proc);
  const app = new Quillmark(proc, home, port);
  await waitFor("remote debugging", async () => (await app.targets()).length > 0, { timeout: 30000 }).catch(
    (error) => {
      throw new Error(`${error.message}\nstdout:\n${app.out}\nstderr:\n${app.err}`);
    },
  );
  return app;
}

// The program started for test `t`: it ends with the test, together with its
// home and the clipboard owners pushed on `owners`.
export async function startedFor(t, options) {
  const app = await startQuillmark(options);
  const owners = [];
  t.after(async () => {
    for (const owner of owners) owner.kill();
    await app.stop();
    app.home.remove();
  });
  return { app, owners };
}

// --- recording: cases around the history file --------------------------------

// A copy made after a case is recorded as usual.
export async function assertRecordingGoesOn(main, owners, text) {
  owners.push(await setClipboardText(text));
  await waitFor("a copy made afterwards stored", async () =>
    (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content = ?", [text]))[0].n === 1, { timeout: 30000 });
}

// sqlite3 holding clipboard.db with `begin` until release().
export function holdDatabase(path, begin) {
  const cli = spawn("sqlite3", [path], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  cli.stdout.on("data", (d) => (out += d));
  cli.stderr.on("data", (d) => (out += d));
  cli.stdin.write(`${begin}\nSELECT 'held';\n`);
  const ended = new Promise((resolve) => cli.on("exit", resolve));
  return {
    held: () => waitFor("sqlite3 holding the database", () => out.includes("held"), { timeout: 10000 }),
    release: async () => {
      cli.stdin.end("COMMIT;\n.quit\n");
      await ended;
      return out;
    },
  };
}

// --- the X server -----------------------------------------------------------

export async function x(command, ...args) {
  const { stdout } = await run(command, args, { env: process.env });
  return stdout;
}

// X windows of our process whose WM name is exactly `title` (visible ones only).
export async function findWindows(title, { visibleOnly = true } = {}) {
  const args = ["search"];
  if (visibleOnly) args.push("--onlyvisible");
  args.push("--name", `^${title}$`);
  try {
    return (await x("xdotool", ...args)).split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

export async function windowGeometry(id) {
  const info = await x("xwininfo", "-id", id);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { width: num("Width"), height: num("Height"), x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"),
    mapped: /Map State: IsViewable/.test(info) };
}

// Motif hints: the third number is the decorations flag word (0: none).
export async function motifDecorations(id) {
  const text = await x("xprop", "-id", id, "_MOTIF_WM_HINTS");
  const match = /=\s*(.*)$/m.exec(text);
  if (!match) return null;
  const values = match[1].split(",").map((v) => Number(v.trim()));
  return (values[0] & 2) ? values[2] : null;
}

export function setClipboardText(text) {
  return new Promise((resolveSet, reject) => {
    const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
    child.on("error", reject);
    child.stdin.end(text);
    // xclip keeps serving until another owner takes the selection.
    setTimeout(() => resolveSet(child), 300);
  });
}

export function setClipboardFile(path, mime) {
  return new Promise((resolveSet, reject) => {
    const child = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", mime, "-i", path], {
      stdio: ["ignore", "ignore", "ignore"],
    });
    child.on("error", reject);
    setTimeout(() => resolveSet(child), 300);
  });
}

export async function clipboardText() {
  return x("xclip", "-o", "-selection", "clipboard");
}

// What another program pastes as `target` (a MIME type, or TARGETS), as raw bytes.
export async function clipboardBytes(target) {
  const { stdout } = await promisify(execFile)("xclip", ["-o", "-selection", "clipboard", "-t", target], {
    encoding: "buffer",
    maxBuffer: 256 << 20,
  });
  return stdout;
}

// --- test pictures -----------------------------------------------------------

// A PNG file's bytes from raw scanlines (each row: filter byte 0, then the
// pixels), 8-bit RGB, or RGBA with `alpha`.
export function encodePng(width, height, scanlines, { alpha = false } = {}) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, "latin1"), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = alpha ? 6 : 2;  // RGBA or RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(scanlines, { level: 6 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** A small RGB PNG file at `path`: left half red, right half blue (`hue` turns the red). */
export function pngFile(path, width = 48, height = 32, { hue = 0 } = {}) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let px = 0; px < width; px++) row.set(px < width / 2 ? [220, 40 + hue, 40] : [40, 60, 220], 1 + px * 3);
    rows.push(row);
  }
  writeFileSync(path, encodePng(width, height, Buffer.concat(rows)));
  return path;
}

// Random pixels: a picture no compressor shrinks, the worst case to move and store.
export function noisePng(width, height) {
  const raw = randomFillSync(Buffer.alloc((width * 3 + 1) * height));
  for (let y = 0; y < height; y++) raw[y * (width * 3 + 1)] = 0;
  return encodePng(width, height, raw);
}

// --- page input and processes -----------------------------------------------

// The history page's cards as the user reads them: a text card's text, or
// "[image]" for a drawn thumbnail ("[placeholder]" while it loads).
export const cardTexts = (page) =>
  page.evaluate(`[...document.querySelectorAll('.clipboard-item')].map((card) => {
    const text = card.querySelector('.content-text');
    return text ? text.textContent : (card.querySelector('.thumbnail img') ? '[image]' : '[placeholder]');
  })`);

// The centre of the index-th element matching the selector, in page pixels.
export async function centreOf(page, selector, index = 0) {
  const box = await page.evaluate(`(() => {
    const element = document.querySelectorAll(${JSON.stringify(selector)})[${index}];
    if (!element) return null;
    const r = element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  if (!box) throw new Error(`no element ${selector} #${index}`);
  return box;
}

/** A real click (press and release, clickCount times) through the DevTools input domain. */
export async function click(page, selector, { index = 0, clickCount = 1 } = {}) {
  const { x: px, y: py } = await centreOf(page, selector, index);
  const input = page.client.Input;
  await input.dispatchMouseEvent({ type: "mouseMoved", x: px, y: py });
  for (let count = 1; count <= clickCount; count++) {
    await input.dispatchMouseEvent({ type: "mousePressed", x: px, y: py, button: "left", clickCount: count });
    await input.dispatchMouseEvent({ type: "mouseReleased", x: px, y: py, button: "left", clickCount: count });
  }
}

// Processes of our binary started with this private HOME (a restart's among them).
export function processesWithHome(home) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (!environ.includes(`HOME=${home}`)) continue;
      const argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").filter(Boolean);
      if (argv[0] === binary || argv[0].endsWith("/quillmark")) found.push({ pid: Number(entry), argv });
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

// The web engine's page processes started with this HOME.
export function pageProcesses(home) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (!argv.includes("--type=renderer")) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

// --- what the monitor announced and what the history holds ------------------

// `count` texts to copy, "<prefix> <n> ...", whose lengths all differ (and
// grow from `from` on), so that the monitor's "text changed: N characters"
// says which one it announced.
export function distinctTexts(prefix, count, from = 0) {
  return Array.from({ length: count }, (_, i) => `${prefix} ${from + i} ${".".repeat(from + i)}`);
}

const characters = (text) => [...text].length;

// The texts the monitor logged as changed, in order, each known by its length
// among `texts` (lengths that differ, as distinctTexts makes them). A length
// that none of them has is an error: the monitor announced a copy the test
// did not make.
export function announcedTexts(logs, texts) {
  const byLength = new Map();
  for (const text of texts) {
    if (byLength.has(characters(text))) throw new Error(`two texts of ${characters(text)} characters: ${JSON.stringify(text)}`);
    byLength.set(characters(text), text);
  }
  return [...logs.matchAll(/\[INFO quillmark_lib::clipboard_monitor\] text changed: (\d+) characters\n/g)].map((m) => {
    const text = byLength.get(Number(m[1]));
    if (text === undefined) throw new Error(`the monitor announced a text of ${m[1]} characters, none of the test's copies`);
    return text;
  });
}

// Every copy the monitor logged as changed is stored once, in order: the
// history's texts among `texts`, oldest first, are exactly the announced
// ones. Waits up to `timeout` for the saves to end; throws naming the copies
// lost, repeated or out of order. Answers the announced texts.
export async function expectStoredAsAnnounced(app, page, texts, { timeout = 60000 } = {}) {
  const ours = new Set(texts);
  let announced = [];
  let stored = [];
  try {
    await waitFor("every announced copy stored", async () => {
      announced = announcedTexts(await app.logs(), texts);
      stored = (await sql(page, "SELECT content FROM clipboard_items WHERE type = 'text' ORDER BY id"))
        .map((r) => r.content)
        .filter((content) => ours.has(content));
      return stored.length === announced.length && stored.every((text, i) => text === announced[i]);
    }, { timeout, interval: 500 });
  } catch {
    const lost = announced.filter((text) => !stored.includes(text));
    const repeated = stored.filter((text, i) => stored.indexOf(text) !== i);
    const shown = (list) => `${list.length}${list.length ? ` (${list.slice(0, 5).map((t) => JSON.stringify(t.slice(0, 24))).join(", ")}${list.length > 5 ? ", ..." : ""})` : ""}`;
    throw new Error(
      `of ${announced.length} copies the monitor announced, ${stored.length} are stored: lost ${shown(lost)}, ` +
        `stored more than once ${shown(repeated)}${lost.length || repeated.length ? "" : ", all of them but out of order"}`,
    );
  }
  return announced;
}

// --- the session every scenario needs ---------------------------------------

// ctest's SKIP_RETURN_CODE for a scenario file: a run that cannot happen here
// is reported as skipped, never as passed.
export const SKIP_EXIT_CODE = 77;

async function outputOf(command, ...args) {
  try {
    return await x(command, ...args);
  } catch {
    return null;
  }
}

// Ends the run for a missing part of the X session: a failure that names it
// when the build requires the whole session (QUILLMARK_REQUIRE_SESSION, set by
// scripts/test's build), a skip otherwise.
function missing(part) {
  const text = `the end-to-end scenarios need ${part}`;
  if (process.env.QUILLMARK_REQUIRE_SESSION) throw new Error(`${text}: not found`);
  console.log(`skipped: ${text}`);
  process.exit(SKIP_EXIT_CODE);
}

export async function requireTrayHost() {
  if (!(await outputOf("xdotool", "search", "--classname", "trayer"))?.trim()) missing("a tray host (trayer)");
}

if (!hasDisplay) missing("an X display (DISPLAY is not set)");
const wmCheck = await outputOf("xprop", "-root", "_NET_SUPPORTING_WM_CHECK");
if (wmCheck === null) missing(`the X server of DISPLAY=${process.env.DISPLAY}`);
if (!/window id/.test(wmCheck)) missing("a window manager (openbox)");

// --- the journal of copies waiting to be stored ------------------------------

export const journalName = "clipboard-queue.journal";

const crcTable = (() => {
  const table = new Uint16Array(256);
  for (let i = 0; i < 256; i++) {
    let crc = i;
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0x8408 : crc >>> 1;
    table[i] = crc;
  }
  return table;
})();

// The CRC-16 of ISO 3309 that closes each record.
function crc16(bytes) {
  let crc = 0xffff;
  for (let i = 0; i < bytes.length; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ bytes[i]) & 0xff];
  return ~crc & 0xffff;
}

// One record of a copied text as the program writes it: "C", the body's
// length, the body (number, event, members), its checksum.
export function journalTextRecord(seq, text) {
  const texts = ["clipboard-change", 2, "content", text, "type", "text"];
  const parts = [Buffer.alloc(8)];
  parts[0].writeBigUInt64LE(BigInt(seq));
  for (const item of texts) {
    if (typeof item === "number") {
      const count = Buffer.alloc(4);
      count.writeUInt32LE(item);
      parts.push(count);
      continue;
    }
    const utf8 = Buffer.from(item, "utf8");
    const length = Buffer.alloc(4);
    length.writeUInt32LE(utf8.length);
    parts.push(length, utf8);
  }
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(5);
  head.write("C", 0, "latin1");
  head.writeUInt32LE(body.length, 1);
  const sum = Buffer.alloc(2);
  sum.writeUInt16LE(crc16(body));
  return Buffer.concat([head, body, sum]);
}
