// The tray icon on a real XEmbed tray host: a left click shows and hides
// "main", the menu's items reach the page, print their lines, end or restart
// the program, and reload_tray_menu relabels the menu from "language.json".
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { makeHome, processesWithHome, requireTrayHost, startQuillmark, startedFor, findWindows, waitFor, sleep, x } from "./harness.mjs";

const runFile = promisify(execFile);
const ITEMS = ["settings", "check_update", "about", "restart", "exit"];
const ENGLISH =
  '{"tray":{"settings":"Settings","checkUpdate":"Check Update","about":"About","restart":"Restart","exit":"Exit"}}';

async function windowInfo(id) {
  const info = await x("xwininfo", "-id", id);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    id,
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
    overrideRedirect: /Override Redirect State: yes/.test(info),
  };
}

async function visibleWindowsOf(pid) {
  let ids = [];
  try {
    ids = (await x("xdotool", "search", "--onlyvisible", "--pid", String(pid))).split("\n").filter(Boolean);
  } catch {
    return [];
  }
  const infos = [];
  for (const id of ids) infos.push(await windowInfo(id).catch(() => null));
  return infos.filter(Boolean);
}

// The icon is the process's small window docked in the tray host.
function trayIcon(pid) {
  return waitFor("the tray icon", async () => (await visibleWindowsOf(pid)).find((w) => w.width <= 64 && w.height <= 64));
}

async function pointAt(icon) {
  await x("xdotool", "mousemove", String(icon.x + Math.floor(icon.width / 2)), String(icon.y + Math.floor(icon.height / 2)));
  await sleep(100);
}

// The popup menu: an override-redirect window of the process that is neither the icon nor a page window.
async function openMenu(pid, icon) {
  await pointAt(icon);
  await x("xdotool", "click", "3");
  return waitFor("the tray menu", async () =>
    (await visibleWindowsOf(pid)).find((w) => w.overrideRedirect && w.id !== icon.id && w.height > 64 && w.height < 400),
  );
}

async function menuPicture(menu) {
  const { stdout } = await runFile("import", ["-window", menu.id, "rgba:-"], { encoding: "buffer", maxBuffer: 1 << 24 });
  return stdout;
}

async function closeMenu(pid, menu) {
  await x("xdotool", "key", "Escape");
  await waitFor("the menu to close", async () => !(await visibleWindowsOf(pid)).some((w) => w.id === menu.id));
  // A right click sent the moment the menu is unmapped opens nothing (one
  // sent 100 ms later does): only a script clicks that soon.
  await sleep(300);
}

async function choose(pid, icon, id) {
  await openMenu(pid, icon);
  const downs = Array(ITEMS.indexOf(id) + 1).fill("Down");
  await x("xdotool", "key", "--delay", "60", ...downs, "Return");
}

const mainVisible = async () => (await findWindows("main")).length > 0;

async function activeWindow() {
  try {
    return (await x("xdotool", "getactivewindow")).trim();
  } catch {
    return "";
  }
}

await requireTrayHost();

test("tray icon, menu and reload", async (t) => {
  const app = await startQuillmark({ args: ["--flag1", "--flag2"] });
  let restarted = null;
  t.after(async () => {
    // First the new instance: it took over the debugging port and the output pipes.
    if (restarted) {
      try {
        process.kill(restarted.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await app.stop();
    app.home.remove();
  });
  const pid = app.proc.pid;
  const main = await app.page("main");
  const icon = await trayIcon(pid);
  await waitFor("main shown at the first start", mainVisible);

  await t.test("a left click hides the visible main and shows the hidden one, focused", async () => {
    await pointAt(icon);
    await x("xdotool", "click", "1");
    await waitFor("main hidden", async () => !(await mainVisible()));
    await x("xdotool", "click", "1");
    await waitFor("main shown", mainVisible);
    const [id] = await findWindows("main");
    await waitFor("main focused", async () => Number(await activeWindow()) === Number(id));
    const clicks = (await app.logs()).split("触发系统托盘图标单击事件，打开主窗口").length - 1;
    assert.equal(clicks, 2);
  });

  await t.test("pressing the left button alone does nothing; the release acts", async () => {
    const before = await mainVisible();
    await pointAt(icon);
    await x("xdotool", "mousedown", "1");
    await sleep(400);
    assert.equal(await mainVisible(), before);
    await x("xdotool", "mouseup", "1");
    await waitFor("the release to act", async () => (await mainVisible()) !== before);
    if (!(await mainVisible())) {
      await x("xdotool", "click", "1");
      await waitFor("main shown again", mainVisible);
    }
  });

  await t.test("about and settings reach the page of main as events", async () => {
    await main.record("open-about");
    await main.record("open-settings");
    await choose(pid, icon, "about");
    await waitFor("open-about on main", async () => (await main.recorded("open-about")).length === 1);
    assert.equal((await main.recorded("open-about"))[0].payload, "");
    await app.page("about", { mounted: false });
    assert.match(await app.logs(), /\[INFO quillmark_lib::tray\] 打开关于窗口\n/);

    await choose(pid, icon, "settings");
    await waitFor("open-settings on main", async () => (await main.recorded("open-settings")).length === 1);
    assert.equal((await main.recorded("open-settings"))[0].payload, "");
    await waitFor("the settings line on stdout", () => app.out.includes("打开设置窗口\n"));
    assert.ok(!(await app.logs()).includes("打开设置窗口"));
  });

  await t.test("check_update prints its line and nothing else", async () => {
    const trayRecords = async () => (await app.logs()).split("\n").filter((l) => l.includes("quillmark_lib::tray"));
    const before = await trayRecords();
    await choose(pid, icon, "check_update");
    await waitFor("the update line on stdout", () => app.out.includes("触发检查更新逻辑\n"));
    assert.deepEqual(await trayRecords(), before);
  });

  await t.test("reload_tray_menu relabels the menu from language.json", async () => {
    const chineseMenu = await openMenu(pid, icon);
    const chinese = await menuPicture(chineseMenu);
    await closeMenu(pid, chineseMenu);

    mkdirSync(app.home.configDir, { recursive: true });
    writeFileSync(join(app.home.configDir, "language.json"), ENGLISH);
    assert.deepEqual(await main.invoke("reload_tray_menu"), { ok: true, value: null });
    const englishMenu = await openMenu(pid, icon);
    const english = await menuPicture(englishMenu);
    await closeMenu(pid, englishMenu);
    assert.notDeepEqual(english, chinese);

    const path = join(app.home.configDir, "language.json");
    assert.ok(
      (await app.logs()).includes(
        "[INFO quillmark_lib::tray] 重新加载托盘菜单语言\n" +
          `[INFO quillmark_lib::tray] 语言配置文件路径：${path}\n` +
          "[INFO quillmark_lib::tray] 使用缓存托盘语言配置\n",
      ),
    );

    // A file the reader refuses: the page gets its error, the menu stays English.
    writeFileSync(path, '{"tray":{}}');
    assert.deepEqual(await main.invoke("reload_tray_menu"), {
      ok: false,
      value: "missing field `settings` at line 1 column 10",
    });
    const keptMenu = await openMenu(pid, icon);
    assert.deepEqual(await menuPicture(keptMenu), english);
    await closeMenu(pid, keptMenu);
    writeFileSync(path, ENGLISH);
  });

  await t.test("restart starts the program anew with the same arguments and ends this one with 0", async () => {
    await choose(pid, icon, "restart");
    const { code } = await app.exited;
    assert.equal(code, 0);
    restarted = await waitFor("the new process", () =>
      processesWithHome(app.home.root).find((p) => p.pid !== pid),
    );
    assert.deepEqual(restarted.argv.slice(1), ["--flag1", "--flag2"]);
    // No exit event: the window states are not written.
    assert.equal(existsSync(join(app.home.configDir, ".window-state.json")), false);
    await trayIcon(restarted.pid);
  });
});

test("exit ends the program with 0 and saves the window states", async (t) => {
  const home = makeHome();
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  await app.page("main");
  const icon = await trayIcon(app.proc.pid);
  await choose(app.proc.pid, icon, "exit");
  const { code } = await app.exited;
  assert.equal(code, 0);
  const states = JSON.parse(readFileSync(join(home.configDir, ".window-state.json"), "utf8"));
  assert.ok(states.main, "the state of main is saved");
});

test("a broken language.json does not stop the start", async (t) => {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(join(home.configDir, "language.json"), "\uFEFF" + ENGLISH);
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  await app.page("main");
  await trayIcon(app.proc.pid);
  assert.match(
    await app.logs(),
    /\[INFO quillmark_lib::tray\] 语言配置读取失败，使用默认托盘语言配置: expected value at line 1 column 1\n/,
  );
});

test("settings chosen as soon as the icon shows opens the settings window, once", async (t) => {
  let spawned = 0;
  const { app } = await startedFor(t, { onSpawn: () => (spawned = Date.now()) });
  // Right away: the history page is still loading and does not listen yet.
  const icon = await trayIcon(app.proc.pid);
  await choose(app.proc.pid, icon, "settings");
  t.diagnostic(`settings chosen ${Date.now() - spawned} ms after the start`);
  await app.page("settings", { mounted: false, timeout: 20000 });
  const main = await app.page("main");
  await sleep(1000);
  const labels = await main.invoke("plugin:window|get_all_windows");
  assert.deepEqual(labels.ok && [...labels.value].sort(), ["main", "settings"]);
});
