// How the program starts and runs as a process: arguments meant for Qt do
// nothing, closed or stalled standard streams neither break nor freeze it,
// its files are private to the user, copies made while it starts are
// recorded once the history page listens, damaged settings files cost
// neither the theme nor the wake-up shortcut, a page whose process is killed is
// loaded again without losing a copy (killed again and again, or come up without
// its bridge, it listens again and records), a second start on the same folders is
// refused, and a window saved hidden comes back in its saved state, a window
// kept on a larger screen wholly on this one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, closeSync, constants, mkdirSync, openSync, readFileSync, readdirSync, lstatSync, symlinkSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import CDP from "chrome-remote-interface";
import {
  binary,
  distinctTexts,
  expectStoredAsAnnounced,
  findWindows,
  hasDisplay,
  journalName,
  journalTextRecord,
  makeHome,
  pageProcesses,
  readText,
  setClipboardText,
  sleep,
  sql,
  startQuillmark,
  startedFor,
  waitFor,
  windowGeometry,
  x,
} from "./harness.mjs";

const skip = !hasDisplay && "no X display";

const storedTexts = async (page) =>
  (await sql(page, "SELECT content FROM clipboard_items WHERE type = 'text' ORDER BY id")).map((r) => r.content);

test("Qt's own options on the command line change nothing", { skip }, async (t) => {
  const { app } = await startedFor(t, { args: ["-platform", "offscreen", "-qwindowtitle", "Hijacked", "--flag1"] });
  await app.page("main");
  // On the X display, with its own title: not drawn off screen, not renamed.
  await waitFor("main mapped on the display", async () => (await findWindows("main")).length === 1);
  assert.deepEqual(await findWindows("Hijacked", { visibleOnly: false }), []);
});

test("started with standard output and error closed, it records and logs as usual", { skip }, async (t) => {
  const { app, owners } = await startedFor(t, { shell: 'exec "$0" "$@" >&- 2>&-', stdio: ["ignore", "ignore", "ignore"] });
  const main = await app.page("main");
  owners.push(await setClipboardText("copied with the streams closed"));
  await waitFor("the text stored", async () => (await storedTexts(main)).includes("copied with the streams closed"));
  assert.match(await app.logs(), /\[INFO quillmark_lib::clipboard_monitor\] text changed: 30 characters\n/);
  // The descriptors 1 and 2 of the process are /dev/null, not the X connection.
  for (const fd of [1, 2]) assert.equal(execFileSync("readlink", [`/proc/${app.proc.pid}/fd/${fd}`]).toString().trim(), "/dev/null");
});

test("a standard output that nobody reads never freezes the program", { skip }, async (t) => {
  const fifo = join(makeHome().root, "stdout.fifo");
  execFileSync("mkfifo", [fifo]);
  // The read end stays open and unread: the pipe fills and stays full.
  const reader = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
  const writer = openSync(fifo, constants.O_WRONLY);
  t.after(() => {
    closeSync(reader);
    closeSync(writer);
  });
  const { app, owners } = await startedFor(t, { stdio: ["ignore", writer, "ignore"] });
  const main = await app.page("main");
  // 3 x 40 KiB of log lines, far beyond the pipe's 64 KiB.
  const long = (n) => `${n} `.padEnd(40 * 1024, String(n));
  for (const n of [1, 2, 3]) {
    const logged = await main.invoke("plugin:log|log", { level: 3, message: long(n) });
    assert.deepEqual(logged, { ok: true, value: null });
  }
  owners.push(await setClipboardText("after the pipe filled"));
  await waitFor("the next copy stored", async () => (await storedTexts(main)).includes("after the pipe filled"), {
    timeout: 15000,
  });
  // The log file still gets every line.
  const logs = await app.logs();
  for (const n of [1, 2, 3]) assert.ok(logs.includes(`[INFO webview] ${long(n)}\n`), `the log file holds long line ${n}`);
  assert.match(logs, /text changed: 21 characters\n/);
});

test("the program's folders and files are private to the user, old ones included", { skip }, async (t) => {
  const home = makeHome();
  // What an earlier version left, readable by everyone.
  mkdirSync(join(home.localDir, "images"), { recursive: true, mode: 0o755 });
  mkdirSync(home.logDir, { recursive: true, mode: 0o755 });
  mkdirSync(home.configDir, { recursive: true, mode: 0o755 });
  for (const file of [join(home.configDir, "userSettings.json"), join(home.localDir, "images", "old.png"), join(home.logDir, "logs.log")])
    writeFileSync(file, file.endsWith(".json") ? "{}" : "", { mode: 0o644 });
  for (const dir of [home.configDir, home.localDir, join(home.localDir, "images"), home.logDir]) chmodSync(dir, 0o755);
  for (const file of ["clipboard.db", "clipboard.db-wal", "clipboard.db-shm"]) writeFileSync(join(home.configDir, file), "", { mode: 0o644 });
  // A link out of our folders is not followed: its target keeps its mode.
  const outside = join(home.root, "outside.txt");
  writeFileSync(outside, "not ours", { mode: 0o644 });
  execFileSync("ln", ["-s", outside, join(home.configDir, "link.txt")]);

  const { app, owners } = await startedFor(t, { home });
  const main = await app.page("main");
  owners.push(await setClipboardText("a private copy"));
  await waitFor("the text stored", async () => (await storedTexts(main)).includes("a private copy"));
  await main.invoke("plugin:window-state|save_window_state");

  const shared = [];
  const walk = (path) => {
    const stat = lstatSync(path);
    if (stat.isSymbolicLink()) return;
    if (stat.mode & 0o077) shared.push(`${path} ${(stat.mode & 0o777).toString(8)}`);
    if (stat.isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
  };
  walk(home.configDir);
  walk(home.localDir);
  assert.deepEqual(shared, []);
  assert.ok(readdirSync(home.configDir).includes(".window-state.json"));
  assert.equal(lstatSync(outside).mode & 0o777, 0o644);
});

test("a log file that is a link is never appended to; the program runs and says why on standard output", { skip }, async (t) => {
  const home = makeHome();
  const victim = join(home.root, "victim.txt");
  writeFileSync(victim, "theirs\n");
  mkdirSync(home.logDir, { recursive: true });
  const logFile = join(home.logDir, "logs.log");
  symlinkSync(victim, logFile);
  const { app, owners } = await startedFor(t, { home });
  const main = await app.page("main");
  owners.push(await setClipboardText("copied without a log file"));
  await waitFor("the text stored", async () => (await storedTexts(main)).includes("copied without a log file"));
  assert.deepEqual(await main.invoke("plugin:log|log", { level: 3, message: "from the page" }), { ok: true, value: null });
  await waitFor("the page's record on standard output", async () => app.out.includes("[INFO webview] from the page\n"));

  assert.ok(
    app.out.includes(`[ERROR quillmark_lib::log] the log file "${logFile}" is a symbolic link; the log goes to no file\n`),
    app.out,
  );
  assert.match(app.out, /text changed: 25 characters\n/);
  assert.equal(readFileSync(victim, "utf8"), "theirs\n");
  assert.ok(lstatSync(logFile).isSymbolicLink(), "the link is left in its place");
  assert.deepEqual(readdirSync(home.logDir), ["logs.log"]);
});

// Starts the program and makes copies while it starts: each `when` waits from
// the spawn on; answers the page of "main" and the texts in copy order.
async function startWithEarlyCopies(t, whens, { home } = {}) {
  const owners = [];
  const texts = whens.map((_, i) => `early copy ${i + 1}`);
  let copied;
  const app = await startQuillmark({
    home,
    onSpawn: () => {
      copied = (async () => {
        for (const [i, when] of whens.entries()) {
          await when();
          owners.push(await setClipboardText(texts[i]));
        }
      })();
    },
  });
  t.after(async () => {
    for (const o of owners) o.kill();
    await app.stop();
    app.home.remove();
  });
  await copied;
  return { app, main: await app.page("main"), texts };
}

test("copies made while the history page loads are recorded once it listens, once each", { skip }, async (t) => {
  // Once the monitor has its starting point, and well before the page listens (~1.5 s).
  const home = makeHome();
  const monitorStarted = () =>
    waitFor("the monitor's starting point", async () => (await readText(join(home.logDir, "logs.log"))).includes("图片存储目录创建成功"), {
      interval: 20,
    });
  const { app, main, texts } = await startWithEarlyCopies(t, [monitorStarted, () => sleep(100)], { home });
  await waitFor("the early copies stored", async () => (await storedTexts(main)).length >= texts.length);
  await sleep(1000);
  assert.deepEqual(await storedTexts(main), texts);
  const logs = await app.logs();
  t.diagnostic(`page listening after the copies: ${logs.indexOf("剪贴板监听服务已启动") > logs.lastIndexOf("text changed")}`);
});

test("a copy made 500 ms after the start is recorded", { skip }, async (t) => {
  // What the clipboard holds when the monitor takes its starting point is not
  // a copy. A machine busy with other work may not have brought the program
  // that far 500 ms in: its log then names the early copy as the starting
  // point, the scenario did not happen, and a new start tries it again.
  for (let attempt = 1; ; attempt++) {
    const { app, main, texts } = await startWithEarlyCopies(t, [() => sleep(500)]);
    const logs = await waitFor("the monitor started", async () => {
      const text = await app.logs();
      return text.includes("图片存储目录创建成功") && text;
    });
    if (logs.includes(`初始化剪贴板文本内容成功: ${texts[0].length} characters\n`) && attempt < 8) {
      t.diagnostic(`start ${attempt} took its starting point after the copy`);
      await app.stop();
      continue;
    }
    await waitFor("the early copy stored", async () => (await storedTexts(main)).length >= 1, { timeout: 30000 });
    assert.deepEqual(await storedTexts(main), texts);
    return;
  }
});

test("damaged settings files before start: the theme loads, the wake-up shortcut works, the bad file is kept aside and the user told once", { skip }, async (t) => {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true, mode: 0o700 });
  const settingsFile = join(home.configDir, "userSettings.json");
  const shortcutsFile = join(home.configDir, "userShortcutKeys.json");
  writeFileSync(settingsFile, "");
  // Valid JSON with a text where a list of keys belongs.
  writeFileSync(shortcutsFile, '{"search":{"name":"搜索","key":["ctrl","f"]},"wakeUpRoutine":{"name":"唤醒程序","key":"meta+c"}}');
  let app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  let main = await app.page("main");
  const keptFiles = () => readdirSync(home.configDir).filter((name) => name.includes(".damaged-")).sort();

  const notices = () => main.evaluate("[...document.querySelectorAll('.n-message--warning-type')].map((m) => m.textContent)");
  const [notice] = await waitFor("the notice", async () => (await notices()).length > 0 && notices());
  assert.deepEqual(keptFiles(), [notice.slice(notice.indexOf("userSettings.json"))]);
  assert.match(keptFiles()[0], /^userSettings\.json\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
  assert.equal(readFileSync(join(home.configDir, keptFiles()[0]), "utf8"), "");
  assert.match(notice, /^设置文件已损坏，已恢复默认设置。损坏的文件保留为：/);
  assert.equal(await main.evaluate("getComputedStyle(document.documentElement).getPropertyValue('--theme-background').trim()"), "rgba(255,255,255,1)");
  await waitFor("the defaults written", () => readFileSync(settingsFile, "utf8").startsWith('{"theme":"light"'));
  await waitFor("the shortcut file written back", () => JSON.parse(readFileSync(shortcutsFile, "utf8")).wakeUpRoutine.key.length === 2);
  assert.deepEqual(JSON.parse(readFileSync(shortcutsFile, "utf8")).wakeUpRoutine, { name: "唤醒程序", key: ["meta", "c"] });

  // The default wake-up combination is registered and shows the hidden window.
  const mainVisible = async () => (await findWindows("main")).length > 0;
  assert.deepEqual(await main.invoke("plugin:window|hide", { label: "main" }), { ok: true, value: null });
  await waitFor("main hidden", async () => !(await mainVisible()));
  await x("xdotool", "key", "super+c");
  await waitFor("main shown by Super+C", mainVisible);

  const logs = await app.logs();
  assert.doesNotMatch(logs, /加载主题失败|初始化失败/);
  assert.match(logs, /\[ERROR webview[^\]]*\] \[渲染进程\] 用户设置文件已损坏\(.+\), 已保留为 userSettings\.json\.damaged-/);
  assert.match(logs, /\[WARN webview[^\]]*\] \[渲染进程\] 用户快捷键中 "wakeUpRoutine" 的值类型不对: \{"name":"唤醒程序","key":"meta\+c"\}, 使用默认值/);

  // The next start finds good files: nothing more is kept aside or told.
  await app.stop();
  app = await startQuillmark({ home });
  main = await app.page("main");
  await sleep(1000);
  assert.deepEqual(await notices(), []);
  assert.equal(keptFiles().length, 1);
});

test("a history page whose process is killed is loaded again and stores the copies made meanwhile, in order, once", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  await app.page("main");
  await waitFor("the page listening", async () => (await app.logs()).includes("剪贴板监听服务已启动"));
  // Only "main" is open: each page process is its page's (or a spare one).
  const before = await waitFor("the page's process", () => pageProcesses(app.home.root).length && pageProcesses(app.home.root));
  for (const pid of before) process.kill(pid, "SIGKILL");
  const texts = ["after the page died 1", "after the page died 2", "after the page died 3"];
  for (const text of texts) owners.push(await setClipboardText(text));

  await waitFor("the end logged", async () => /\[ERROR quillmark::shell\] the page process of window main ended/.test(await app.logs()));
  const main = await app.page("main");
  await waitFor("the copies stored", async () => (await storedTexts(main)).length >= texts.length);
  await sleep(1000);
  assert.deepEqual(await storedTexts(main), texts);
  assert.match(await app.logs(), /\[ERROR quillmark::shell\] the page process of window main ended \(killed, code \d+\); its page is loaded again in 250 ms\n/);
  assert.ok(pageProcesses(app.home.root).every((pid) => !before.includes(pid)), "a new page process");
});

// How often the history page has started listening, by its own log.
const listenings = async (app) => ((await app.logs()).match(/\] 剪贴板监听服务已启动\n/g) || []).length;
const pageEnds = async (app) => ((await app.logs()).match(/\[ERROR quillmark::shell\] the page process of window main ended/g) || []).length;

// Copies `texts` one after another, each 300 ms after the last, until they
// run out or `until.stop` is set; the last owner keeps serving.
async function copyBurst(texts, owners, until = {}) {
  let made = 0;
  for (const text of texts) {
    if (until.stop) break;
    const owner = await setClipboardText(text);
    owners.at(-1)?.kill();
    owners.push(owner);
    made++;
  }
  return made;
}

// A DevTools session on the page the history window shows now: after its
// process ended the window shows a new page, a new target, which it follows.
// Answers the session of the current page and a state reader of it.
async function historyTarget(t, app) {
  let session = null;
  t.after(() => session?.client.close().catch(() => {}));
  const client = async () => {
    const target = await app.windowTarget("main");
    if (!target) return null;
    if (session?.id !== target.id) {
      await session?.client.close().catch(() => {});
      session = null;
      session = { id: target.id, client: await CDP({ host: "127.0.0.1", port: app.port, target: target.id }) };
    }
    return session.client;
  };
  const state = async () => {
    const current = await client();
    if (!current) return null;
    const { result } = await current.Runtime.evaluate({
      expression: `({ mounted: document.documentElement.dataset.ready === "1", bridge: !!window.__QM_READY__ })`,
      returnByValue: true,
    });
    return result.value;
  };
  return { client, state };
}

test("a history page that comes up without its bridge is loaded again, and what was copied meanwhile is stored", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  await app.page("main");
  await waitFor("the page listening", async () => (await listenings(app)) === 1);
  // The page the window is given after its process ended loses its bridge
  // when it loads again, as a page loaded while the web engine still dealt
  // with the end of its process did. The window's own load armed the check.
  const { state } = await historyTarget(t, app);
  const before = (await app.windowTarget("main")).id;
  for (const pid of pageProcesses(app.home.root)) process.kill(pid, "SIGKILL");
  const fresh = await waitFor("the history window's new page", async () => {
    const now = await app.windowTarget("main");
    return now && now.id !== before && now;
  }, { timeout: 60000, interval: 20 });
  const client = await CDP({ host: "127.0.0.1", port: app.port, target: fresh.id });
  t.after(() => client.close().catch(() => {}));
  await client.Page.enable();
  await client.Page.addScriptToEvaluateOnNewDocument({
    source: `Object.defineProperty(window, "__QM_READY__", { get: () => undefined, set: () => {}, configurable: false });`,
  });
  await client.Page.reload();
  await waitFor("the page up without its bridge", async () => {
    const now = await state().catch(() => null);
    return now?.mounted && !now.bridge;
  }, { timeout: 60000 });
  owners.push(await setClipboardText("copied while the page had no bridge"));

  // 10 s after its load, or 10 s more for each while it had lately reached the
  // back end (as the page before it did, on a loaded machine).
  await waitFor("the page loaded again", async () => /\[ERROR quillmark::shell\] the page of window main did not start listening for clipboard-change within \d+ s of its load; it is loaded again\n/.test(
    await app.logs(),
  ), { timeout: 120000 });
  const main = await app.page("main", { timeout: 60000 });
  await waitFor("the page listening again", async () => (await listenings(app)) === 2, { timeout: 60000 });
  owners.push(await setClipboardText("copied once it listened again"));
  await waitFor("both copies stored", async () => (await storedTexts(main)).length >= 2, { timeout: 60000 });
  await sleep(1000);
  assert.deepEqual(await storedTexts(main), ["copied while the page had no bridge", "copied once it listened again"]);
});

// A page process that ends after a calm while is followed by the quickest
// reload: each page loaded so must come up with its bridge and listen.
test("a history page killed again and again after calm whiles comes back with its bridge each time", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  await app.page("main");
  await waitFor("the page listening", async () => (await listenings(app)) === 1);
  const { state } = await historyTarget(t, app);
  // Every page that mounts is looked at before it could be loaded again.
  const bridgeless = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      const now = await state().catch(() => null);
      if (now?.mounted && !now.bridge) bridgeless.push(Date.now());
      await sleep(100);
    }
  })();
  t.after(async () => {
    watching = false;
    await watcher;
  });
  const kills = 10;
  const texts = distinctTexts("between the kills", kills + 1);
  for (let kill = 1; kill <= kills; kill++) {
    // Past the time in which ends count as one more in a row.
    await sleep(10500);
    const ends = await pageEnds(app);
    for (const pid of pageProcesses(app.home.root)) process.kill(pid, "SIGKILL");
    await waitFor(`the end of kill ${kill} logged`, async () => (await pageEnds(app)) === ends + 1);
    owners.push(await setClipboardText(texts[kill - 1]));
    await waitFor(`the page listening after kill ${kill}`, async () => (await listenings(app)) === kill + 1, { timeout: 60000 });
  }
  watching = false;
  await watcher;
  assert.deepEqual(bridgeless, [], "a page came up without its bridge");
  const logs = await app.logs();
  assert.equal(logs.match(/its page is loaded again in 250 ms\n/g)?.length, kills);
  const main = await app.page("main");
  owners.push(await setClipboardText(texts[kills]));
  await expectStoredAsAnnounced(app, main, texts);
});

test("a history page killed as it comes back and every 8 s during a burst of copies listens again and records", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  await app.page("main");
  await waitFor("the page listening", async () => (await listenings(app)) === 1);
  const texts = distinctTexts("burst", 400);
  const burst = {};
  const copying = copyBurst(texts.slice(0, -1), owners, burst);
  t.after(() => (burst.stop = true));

  // Six times right as it comes back: each new page process dies at once.
  const killed = new Set(pageProcesses(app.home.root));
  for (const pid of killed) process.kill(pid, "SIGKILL");
  for (let kill = 2; kill <= 6; kill++) {
    const fresh = await waitFor(`page process ${kill}`, () => {
      const now = pageProcesses(app.home.root).filter((pid) => !killed.has(pid));
      return now.length && now;
    }, { timeout: 120000, interval: 20 });
    for (const pid of fresh) {
      killed.add(pid);
      process.kill(pid, "SIGKILL");
    }
  }
  // Then every 8 s, whatever runs then.
  for (let kill = 1; kill <= 6; kill++) {
    await sleep(8000);
    const endsBefore = await pageEnds(app);
    const running = pageProcesses(app.home.root);
    for (const pid of running) process.kill(pid, "SIGKILL");
    // The last end is looked for in the log below: wait until it is there, or
    // the page that listened before it would pass for the one after it.
    if (kill === 6 && running.length)
      await waitFor("the last kill's end logged", async () => (await pageEnds(app)) > endsBefore, { timeout: 30000 });
  }
  burst.stop = true;
  await copying;
  const ends = await pageEnds(app);
  assert.ok(ends >= 6, `${ends} page ends logged`);

  // The last end's reload (at most 30 s later) brings a page that listens, and
  // that page stays: no reload still due from an earlier end ends it.
  const lastEnd = (await app.logs()).lastIndexOf("the page process of window main ended");
  const listened = await waitFor("the page listening after the last end", async () => {
    const at = (await app.logs()).indexOf("] 剪贴板监听服务已启动\n", lastEnd);
    return at > 0 && at;
  }, { timeout: 120000 });
  await sleep(35000);
  const since = (await app.logs()).slice(listened);
  assert.doesNotMatch(since, /\] 应用启动中\.\.\.\n|the page process of window main ended/, "the page was loaded again after it listened");
  const main = await app.page("main", { timeout: 60000 });
  owners.push(await setClipboardText(texts.at(-1)));
  await waitFor("the copy made after the kills stored", async () => (await storedTexts(main)).includes(texts.at(-1)), { timeout: 60000 });

  await t.test("every copy the monitor announced is stored once, in order", async () => {
    await expectStoredAsAnnounced(app, main, texts, { timeout: 60000 });
  });
});

test("a second start on the same folders says so and ends; the first stores each copy once", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  const main = await app.page("main");
  const second = spawn(binary, ["--flag1", "--flag2"], {
    env: { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, LANG: "C.UTF-8", QTWEBENGINE_DISABLE_SANDBOX: "1", ...app.home.env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  second.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolveExit) => second.on("exit", (code) => resolveExit(code)));
  t.after(() => second.kill("SIGKILL"));
  const code = await Promise.race([ended, sleep(15000).then(() => "still running")]);
  assert.equal(code, 1);
  const refusal = `Quillmark already runs on the folders ${app.home.configDir} and ${app.home.localDir}: this start ends`;
  assert.equal(stderr, `${refusal}\n`);
  assert.ok((await app.logs()).includes(`[ERROR quillmark_lib] ${refusal}\n`));

  owners.push(await setClipboardText("copied with a second start refused"));
  await waitFor("the copy stored", async () => (await storedTexts(main)).length >= 1);
  await sleep(1000);
  assert.deepEqual(await storedTexts(main), ["copied with a second start refused"]);
});

test("a window saved hidden while maximized or full screen is so when it is shown", { skip }, async (t) => {
  // Openbox offers no full screen to a utility window such as "main": there
  // the state asked of the window manager is what can be checked.
  for (const [state, netState, acrossTheScreen] of [
    ["maximized", /_NET_WM_STATE_MAXIMIZED_VERT/, true],
    ["fullscreen", /_NET_WM_STATE_FULLSCREEN/, false],
  ]) {
    await t.test(state, async (t) => {
      const home = makeHome();
      mkdirSync(home.configDir, { recursive: true });
      const saved = { width: 360, height: 560, x: 40, y: 40, maximized: false, visible: false, decorated: false, fullscreen: false };
      writeFileSync(join(home.configDir, ".window-state.json"), JSON.stringify({ main: { ...saved, [state]: true } }));
      const { app } = await startedFor(t, { home });
      const main = await app.page("main");
      assert.deepEqual(await findWindows("main"), [], "saved hidden, it starts hidden");
      await main.invoke("plugin:window|show", { label: "main" });
      const [id] = await waitFor("main shown", () => findWindows("main").then((w) => w.length && w));
      assert.match(await x("xprop", "-id", id, "_NET_WM_STATE"), netState);
      if (!acrossTheScreen) return;
      const root = await x("xwininfo", "-root");
      const screen = ["Width", "Height"].map((name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(root)[1]));
      const geometry = await waitFor("main across the screen", async () => {
        const g = await windowGeometry(id);
        return g.width === screen[0] && g.height === screen[1] && g;
      }, { timeout: 5000 }).catch(async () => windowGeometry(id));
      assert.deepEqual([geometry.width, geometry.height], screen);
    });
  }
});

test("a window kept larger than the screen, or past its edge, comes back wholly on it with its buttons in reach", { skip }, async (t) => {
  const root = await x("xwininfo", "-root");
  const [screenWidth, screenHeight] = ["Width", "Height"].map((name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(root)[1]));
  for (const [name, kept] of [
    // Kept on a larger monitor, started on this one.
    ["larger than the screen", { width: screenWidth + 220, height: screenHeight + 200, x: 100, y: 50 }],
    ["past the right and bottom edges", { width: 350, height: 560, x: screenWidth - 100, y: screenHeight - 200 }],
  ]) {
    await t.test(name, async (t) => {
      const home = makeHome();
      mkdirSync(home.configDir, { recursive: true });
      const saved = { ...kept, maximized: false, visible: true, decorated: false, fullscreen: false };
      writeFileSync(join(home.configDir, ".window-state.json"), JSON.stringify({ main: saved }));
      const { app } = await startedFor(t, { home });
      const main = await app.page("main");
      const [id] = await waitFor("main shown", () => findWindows("main").then((w) => w.length && w));
      const g = await waitFor("main settled", async () => {
        const now = await windowGeometry(id);
        return now.mapped && now;
      });
      assert.ok(g.x >= 0 && g.y >= 0 && g.x + g.width <= screenWidth && g.y + g.height <= screenHeight,
        `main at ${g.width}x${g.height}+${g.x}+${g.y} on a ${screenWidth}x${screenHeight} screen`);
      if (kept.width <= screenWidth) assert.deepEqual([g.width, g.height], [kept.width, kept.height], "a size that fits is kept");
      // The hide button, clicked on the screen where the user sees it, hides the window.
      const button = await main.evaluate(`(() => {
        const buttons = document.querySelectorAll(".window-controls .close-button");
        const r = buttons[buttons.length - 1].getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      })()`);
      const at = [g.x + button.x, g.y + button.y];
      assert.ok(at[0] < screenWidth && at[1] < screenHeight, `the hide button at ${at} lies on the screen`);
      await x("xdotool", "mousemove", String(at[0]), String(at[1]), "click", "1");
      await waitFor("main hidden by its button", async () => (await findWindows("main")).length === 0, { timeout: 5000 });
    });
  }
});

test("a journal far past its bound is read no further than the bound, the rest moved beside it, and a copy made afterwards is stored", { skip }, async (t) => {
  const home = makeHome();
  let app;
  const owners = [];
  t.after(async () => {
    for (const owner of owners) owner.kill();
    await app?.stop();
    home.remove();
  });
  // 16 copies of 60 MB each wait from an earlier run: 960 MB.
  mkdirSync(home.localDir, { recursive: true, mode: 0o700 });
  const journal = join(home.localDir, journalName);
  const file = openSync(journal, "w", 0o600);
  const filler = "x".repeat(60_000_000 - 20);
  for (let i = 1; i <= 16; i++) writeSync(file, journalTextRecord(i, `past the bound ${String(i).padStart(2, "0")} ${filler}`));
  closeSync(file);
  const started = Date.now();
  // The peak once the journal is read, before any page takes a change: the
  // start notes are logged before the first window is made.
  const hwm = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  let readPeak;
  let pid;
  const atRead = setInterval(() => {
    try {
      if (pid && readFileSync(join(home.logDir, "logs.log"), "utf8").includes("4 changes announced before the last end")) {
        readPeak = hwm(pid);
        clearInterval(atRead);
      }
    } catch { /* not yet */ }
  }, 20);
  t.after(() => clearInterval(atRead));
  app = await startQuillmark({ home, onSpawn: (proc) => (pid = proc.pid) });
  let peak = 0;
  const status = () => readFileSync(`/proc/${app.proc.pid}/status`, "utf8");
  const watch = setInterval(() => {
    try {
      peak = Math.max(peak, Number(/VmHWM:\s+(\d+) kB/.exec(status())[1]) / 1024);
    } catch { /* ended */ }
  }, 200);
  t.after(() => clearInterval(watch));
  const main = await app.page("main", { timeout: 120000 });
  await waitFor("the page listening", async () => (await app.logs()).includes("剪贴板监听服务已启动"), { timeout: 120000 });
  const listening = (Date.now() - started) / 1000;
  await waitFor("the four read stored", async () =>
    (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content LIKE 'past the bound%'"))[0].n === 4, { timeout: 120000 });
  owners.push(await setClipboardText("after a journal past its bound"));
  await waitFor("the copy made afterwards stored", async () =>
    (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content = 'after a journal past its bound'"))[0].n === 1, { timeout: 60000 });
  peak = Math.max(peak, Number(/VmHWM:\s+(\d+) kB/.exec(status())[1]) / 1024);
  t.diagnostic(`peak ${peak.toFixed(0)} MiB (${readPeak?.toFixed(0)} MiB once the journal was read), listening after ${listening.toFixed(1)} s`);
  const stored = (await sql(main, "SELECT substr(content, 1, 17) AS head FROM clipboard_items WHERE content LIKE 'past the bound%' ORDER BY id")).map((r) => r.head);
  assert.deepEqual(stored, ["01", "02", "03", "04"].map((n) => `past the bound ${n}`));
  // The other twelve are a journal of their own beside it, and the log says where.
  const moved = readdirSync(home.localDir).filter((name) => name.startsWith(`${journalName}.waiting-`));
  assert.equal(moved.length, 1, readdirSync(home.localDir).join(", "));
  assert.equal(lstatSync(join(home.localDir, moved[0])).size, 12 * journalTextRecord(5, `past the bound 05 ${filler}`).length);
  assert.match(await app.logs(), new RegExp(`12 changes \\(686\\.6 MiB\\) wait past the 256\\.0 MiB read at once and are moved to .*${moved[0]}`));
  // Reading the journal held the whole file three times over (about 2,900
  // MiB), then the four read as UTF-16 texts and again as JSON (about 900
  // MiB); now the four, once each, and the one being read.
  assert.ok(readPeak !== undefined && readPeak < 600, `peak once the journal was read: ${readPeak} MiB`);
  // Afterwards each 60 MB text on its way to the page and, twice, back into
  // the history through the page's channel costs several times its size.
  assert.ok(peak < 1200, `peak ${peak} MiB`);
});
