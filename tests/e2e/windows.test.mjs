// The settings, tag manager and about windows in the real program: the
// language reaching every window, the tray and "language.json"; log-in
// autostart; the wake-up shortcut moved and still working after the settings
// window has closed; a restart from the prompt; tags changed and the history
// window's rail following; the about window's version and links; every
// window's page back with its bridge after the page process was killed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  binary,
  click,
  findWindows,
  hasDisplay,
  makeHome,
  pageProcesses,
  readText,
  setClipboardText,
  sleep,
  sql,
  startQuillmark, startedFor,
  waitFor,
  windowGeometry,
  x,
} from "./harness.mjs";

// Screenshots go to $QUILLMARK_ARTIFACTS when it is set.
const artifacts = process.env.QUILLMARK_ARTIFACTS || null;

// ---------------------------------------------------------------- page helpers

/** Clicks the first element matching the selector whose text is `text`, once it is there. */
async function clickText(page, selector, text) {
  const index = await waitFor(`${selector} "${text}"`, async () => {
    const i = await page.evaluate(
      `[...document.querySelectorAll(${JSON.stringify(selector)})].findIndex((e) => e.textContent.trim() === ${JSON.stringify(text)})`,
    );
    return i >= 0 ? i + 1 : 0;
  });
  await click(page, selector, { index: index - 1 });
}

const MODIFIERS = { alt: 1, ctrl: 2, meta: 4, shift: 8 };

async function pressKey(page, key, code, keyCode, modifiers = []) {
  const mask = modifiers.reduce((sum, m) => sum | MODIFIERS[m], 0);
  const base = { key, code, windowsVirtualKeyCode: keyCode, modifiers: mask };
  await page.client.Input.dispatchKeyEvent({ type: "rawKeyDown", ...base });
  await page.client.Input.dispatchKeyEvent({ type: "keyUp", ...base });
}

/** Replaces the text of an input (a number input takes it when it loses the focus). */
async function typeInto(page, selector, text) {
  await click(page, selector);
  await page.evaluate(`document.querySelector(${JSON.stringify(selector)}).select()`);
  await page.client.Input.insertText({ text });
  await pressKey(page, "Tab", "Tab", 9);
}

const text = (page, selector) =>
  page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`);

const toasts = (page) =>
  page.evaluate("[...document.querySelectorAll('.n-message__content')].map((m) => m.textContent)");

async function waitForToast(page, message) {
  await waitFor(`the toast "${message}"`, async () => (await toasts(page)).includes(message));
}

/** Toasts cover the top of the window for a few seconds; clicks there wait for them to go. */
async function waitForNoToast(page) {
  await waitFor("the toasts gone", async () => (await toasts(page)).length === 0, { timeout: 10000 });
}

const saveEnabled = (page) => page.evaluate(`!document.querySelector('[data-test="save"]').disabled`);

async function save(page) {
  // The toast this save shows must not be mistaken for the one of an earlier save.
  await waitForNoToast(page);
  await waitFor("Save enabled", () => saveEnabled(page));
  await click(page, '[data-test="save"]');
}

const navLabels = (page) =>
  page.evaluate("[...document.querySelectorAll('.navbar-link')].map((a) => a.textContent.trim()).join()");

const railNames = (page) =>
  page.evaluate("[...document.querySelectorAll('.tag-list .tag-name')].map((n) => n.textContent)");

const labels = async (page) => (await page.invoke("plugin:window|get_all_windows")).value;

async function menuRow(page, top, row) {
  await clickText(page, ".navbar-link", top);
  await clickText(page, ".submenu-link", row);
}

// Whether the window showing this page is mapped: the web view tells its page.
const visible = async (page) => (await page.evaluate("document.visibilityState")) === "visible";

/** Waits a while and answers whether the window stayed hidden all along. */
async function staysHidden(page, ms = 1500) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await visible(page)) return false;
    await sleep(100);
  }
  return true;
}

/**
 * Broadcasts a tray event until the window it opens exists: the history page
 * subscribes a moment after it reports itself ready.
 */
async function openByEvent(app, main, event, label) {
  await waitFor(`the window ${label} after ${event}`, async () => {
    await main.invoke("plugin:event|emit", { event, payload: "" });
    return waitFor(label, async () => (await labels(main)).includes(label), { timeout: 1500 }).catch(() => false);
  });
  return app.page(label);
}

/** The side panel of the tag manager slides in and out; clicks land once it stands still. */
async function waitForPanel(tags, open = true) {
  await waitFor(open ? "the panel in view" : "the panel gone", () =>
    tags.evaluate(`(() => {
      const r = document.querySelector('.tag-detail-panel').getBoundingClientRect();
      return ${open} ? r.right <= innerWidth : r.left >= innerWidth;
    })()`),
  );
  await sleep(100);
}

async function tagsInDatabase(page) {
  const answer = await page.invoke("plugin:sql|select", {
    db: "sqlite:clipboard.db",
    query: "SELECT name, color FROM tags ORDER BY created_at",
  });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

/** The pids of running processes of our binary started with this HOME. */
function processesWithHome(home) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readFileSync(`/proc/${entry}/cmdline`).toString().split("\0")[0];
      if (exe !== binary) continue;
      const environ = readFileSync(`/proc/${entry}/environ`).toString().split("\0");
      if (environ.includes(`HOME=${home}`)) found.push(Number(entry));
    } catch {
      // the process ended meanwhile, or is not ours to read
    }
  }
  return found;
}

const argumentsOf = (pid) => readFileSync(`/proc/${pid}/cmdline`).toString().split("\0").filter(Boolean).slice(1);

// ---------------------------------------------------------------- the settings window

test("the settings window", { skip: !hasDisplay && "no X display" }, async (t) => {
  const args = ["--e2e-first", "second argument"];
  const app = await startQuillmark({ args });
  let restarted = null;
  t.after(async () => {
    await app.stop();
    if (restarted) {
      try {
        process.kill(restarted, "SIGTERM");
      } catch {
        // already gone
      }
    }
    app.home.remove();
  });

  const main = await app.page("main");
  const configDir = app.home.configDir;
  let settings;

  await t.test("the tray's open-settings opens it once and brings it forward when asked again", async () => {
    settings = await openByEvent(app, main, "open-settings", "settings");
    assert.equal(await text(settings, ".window-title"), "设置");
    assert.equal(await text(settings, ".section-title"), "通用设置");
    assert.equal(await saveEnabled(settings), false);

    await settings.invoke("plugin:window|hide", { label: "settings" });
    await waitFor("settings hidden", async () => !(await visible(settings)));
    await main.invoke("plugin:event|emit", { event: "open-settings", payload: "" });
    await waitFor("settings shown again", () => visible(settings));
    assert.deepEqual((await labels(main)).filter((l) => l === "settings"), ["settings"]);
  });

  await t.test("English reaches every window, language.json and the tray", async () => {
    await click(settings, '[data-test="language-select"]');
    await clickText(settings, ".n-base-select-option", "English");
    await save(settings);
    await waitForToast(settings, "Save Success");
    assert.equal(await text(settings, ".window-title"), "Settings");
    await waitFor("English in main", async () => (await navLabels(main)) === "Program,Data,Themes,Help");

    assert.deepEqual(JSON.parse(await readText(join(configDir, "language.json"))), {
      tray: { settings: "Settings", checkUpdate: "Check Update", about: "About", restart: "Restart", exit: "Exit" },
    });
    const stored = JSON.parse(await readText(join(configDir, "userSettings.json")));
    assert.equal(stored.languages, "english");
    const logs = await waitFor("the tray reload in the log", async () => {
      const lines = await app.logs();
      return lines.includes("重新加载托盘菜单语言") && lines;
    });
    const afterReload = logs.slice(logs.lastIndexOf("重新加载托盘菜单语言"));
    assert.match(afterReload, /\[INFO quillmark_lib::tray\] 使用缓存托盘语言配置/);
    assert.equal(await saveEnabled(settings), false);
  });

  await t.test("in English the menu shows its labels whole and the storage hints keep their 12px icons", async () => {
    const menu = await settings.evaluate(`(() => {
      const headers = [...document.querySelectorAll(".settings-menu .n-menu-item-content-header")];
      return {
        width: document.querySelector(".settings-menu").getBoundingClientRect().width,
        labels: headers.map((h) => h.textContent.trim()),
        cut: headers.filter((h) => h.scrollWidth > h.clientWidth).map((h) => h.textContent.trim()),
      };
    })()`);
    assert.deepEqual(menu.labels, ["General Settings", "Storage Settings", "Shortcuts"]);
    assert.deepEqual(menu.cut, []);
    assert.ok(menu.width >= 150, `menu ${menu.width}px wide`);
    await clickText(settings, ".n-menu-item-content-header", "Storage Settings");
    await waitFor("the storage tab", async () => (await text(settings, ".section-title")) === "Storage Settings");
    const layout = await settings.evaluate(`({
      icons: [...document.querySelectorAll(".hint-icon")].map((i) => i.getBoundingClientRect().width),
      wrapped: [...document.querySelectorAll(".hint")].some((h) => h.getBoundingClientRect().height > 20),
      save: document.querySelector('[data-test="save"]').getBoundingClientRect().right,
      window: window.innerWidth,
    })`);
    assert.deepEqual(layout.icons, [12, 12, 12, 12]);
    assert.ok(layout.wrapped, "a hint wraps in this window");
    assert.ok(layout.save <= layout.window, `the Save button ends at ${layout.save}px in a ${layout.window}px window`);
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      await settings.screenshot(join(artifacts, "settings-storage-english.png"));
    }
    await clickText(settings, ".n-menu-item-content-header", "General Settings");
  });

  await t.test("autostart on and off writes and removes the XDG entry", async () => {
    const entry = join(app.home.autostartDir, "quillmark.desktop");
    await click(settings, '[data-test="autostart-switch"]');
    await save(settings);
    const desktop = await waitFor("the autostart entry", async () => existsSync(entry) && readText(entry));
    assert.match(desktop, /^Exec=.*--flag1 --flag2\s*$/m);
    assert.equal(JSON.parse(await readText(join(configDir, "userSettings.json"))).powerOnSelfStart, true);

    await click(settings, '[data-test="autostart-switch"]');
    await save(settings);
    await waitFor("the autostart entry gone", () => !existsSync(entry));
    assert.equal(JSON.parse(await readText(join(configDir, "userSettings.json"))).powerOnSelfStart, false);
  });

  await t.test("a bare letter as the wake-up combination is refused, and Super+C stays in the file and working", async () => {
    await clickText(settings, ".n-menu-item-content", "Shortcuts");
    await click(settings, '[data-shortcut="wakeUpRoutine"] [data-test="edit-shortcut"]');
    await waitFor("the editor", () => settings.evaluate(`!!document.querySelector('[data-test="editor-confirm"]')`));
    await sleep(400); // the dialog scales in
    await pressKey(settings, "a", "KeyA", 65);
    await waitFor("the capture", async () => (await text(settings, '[data-test="captured-keys"]')) === "A");
    await click(settings, '[data-test="editor-confirm"]');
    await save(settings);
    await waitForToast(settings, "Save Shortcut Settings Failed: shortcut A is refused: a key that types or edits text needs Ctrl, Alt or Super");
    assert.deepEqual(JSON.parse(await readText(join(configDir, "userShortcutKeys.json"))).wakeUpRoutine.key, ["meta", "c"]);
    assert.deepEqual(await main.invoke("plugin:global-shortcut|is_registered", { shortcut: "A" }), { ok: true, value: false });

    await main.invoke("plugin:window|hide", { label: "main" });
    await waitFor("main hidden", async () => !(await visible(main)));
    await x("xdotool", "key", "super+c");
    await waitFor("main shown by Super+C", () => visible(main));
    await waitForNoToast(settings);
    await click(settings, '[data-test="reset"]');
    await waitForToast(settings, "Reset Success");
  });

  await t.test("a new wake-up combination keeps working after the settings window closed", async () => {
    await clickText(settings, ".n-menu-item-content", "Shortcuts");
    await click(settings, '[data-shortcut="wakeUpRoutine"] [data-test="edit-shortcut"]');
    await waitFor("the editor", () => settings.evaluate(`!!document.querySelector('[data-test="editor-confirm"]')`));
    await sleep(400); // the dialog scales in
    await pressKey(settings, "K", "KeyK", 75, ["ctrl", "shift"]);
    await waitFor("the capture", async () => (await text(settings, '[data-test="captured-keys"]')) === "Ctrl + Shift + K");
    await click(settings, '[data-test="editor-confirm"]');
    await save(settings);
    await waitForToast(settings, "Save Success");
    assert.deepEqual(JSON.parse(await readText(join(configDir, "userShortcutKeys.json"))).wakeUpRoutine.key, [
      "ctrl",
      "shift",
      "k",
    ]);

    // The page goes with its window, maybe before the click's release is answered.
    await click(settings, ".close-button").catch(() => {});
    await waitFor("settings closed", async () => !(await labels(main)).includes("settings"));

    await main.invoke("plugin:window|hide", { label: "main" });
    await waitFor("main hidden", async () => !(await visible(main)));
    await x("xdotool", "key", "ctrl+shift+k");
    await waitFor("main shown by Ctrl+Shift+K", () => visible(main));

    await main.invoke("plugin:window|hide", { label: "main" });
    await waitFor("main hidden", async () => !(await visible(main)));
    await x("xdotool", "key", "super+c");
    assert.equal(await staysHidden(main), true, "Super+C still shows the history window");
    await main.invoke("plugin:window|show", { label: "main" });
  });

  await t.test("a changed storage limit restarts the program with the same arguments", async () => {
    settings = await openByEvent(app, main, "open-settings", "settings");
    await clickText(settings, ".n-menu-item-content", "Storage Settings");
    await typeInto(settings, '[data-limit="maxHistoryItems"] input', "500");
    await save(settings);
    await waitFor("the restart prompt", () =>
      settings.evaluate("document.body.textContent.includes('Do you want to restart now?')"),
    );
    await sleep(400); // the dialog scales in
    assert.equal(JSON.parse(await readText(join(configDir, "userSettings.json"))).maxHistoryItems, 500);
    const before = app.proc.pid;
    // Not awaited: the page may go before the DevTools protocol answers the click.
    clickText(settings, ".n-dialog .n-button", "Now Restart").catch(() => {});
    const exit = await Promise.race([app.exited, sleep(15000).then(() => ({ code: "still running" }))]);
    assert.equal(exit.code, 0);
    restarted = await waitFor("the new process", () => processesWithHome(app.home.root).find((pid) => pid !== before));
    assert.deepEqual(argumentsOf(restarted), args);
  });
});

// ---------------------------------------------------------------- tag manager and about

test("the tag manager and the about window", { skip: !hasDisplay && "no X display" }, async (t) => {
  // A stand-in for the desktop's opener: it records what it was asked to open.
  const binDir = join(process.env.TMPDIR || "/tmp", `quillmark-opener-${process.pid}`);
  const opened = join(binDir, "opened.txt");
  mkdirSync(binDir, { recursive: true });
  writeFileSync(join(binDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
  chmodSync(join(binDir, "xdg-open"), 0o755);

  const app = await startQuillmark({ env: { PATH: `${binDir}:${process.env.PATH}` } });
  t.after(async () => {
    await app.stop();
    app.home.remove();
    rmSync(binDir, { recursive: true, force: true });
  });
  const main = await app.page("main");

  await t.test("tags added, renamed, recoloured and deleted; the history window's rail follows at once", async () => {
    await click(main, ".fixation-button"); // the history window stays up while another window has the focus
    await menuRow(main, "数据", "标签管理");
    const tags = await app.page("tags");
    assert.equal(await text(tags, ".window-title"), "标签管理");

    await click(tags, '[data-test="toggle-panel"]');
    await waitForPanel(tags);
    await click(tags, '[data-test="tag-name"] input');
    await tags.client.Input.insertText({ text: "alpha" });
    await click(tags, '[data-test="save-tag"]');
    await waitForToast(tags, "保存成功");
    await waitForPanel(tags, false);
    await waitFor("alpha in the rail", async () => (await railNames(main)).join() === "alpha");

    // An empty name and a duplicate are refused.
    await click(tags, '[data-test="toggle-panel"]');
    await waitForPanel(tags);
    await click(tags, '[data-test="save-tag"]');
    await waitForToast(tags, "标签名称不能为空");
    await click(tags, '[data-test="tag-name"] input');
    await tags.client.Input.insertText({ text: "alpha" });
    await click(tags, '[data-test="save-tag"]');
    await waitForToast(tags, "保存失败");
    await click(tags, '[data-test="cancel"]');
    await waitForPanel(tags, false);
    await waitForNoToast(tags);
    await clickText(tags, ".tag-item-name", "alpha");
    await waitForPanel(tags);
    await typeInto(tags, '[data-test="tag-name"] input', "beta");
    await click(tags, '[data-test="save-tag"]');
    await waitForToast(tags, "更新成功");
    await waitForPanel(tags, false);
    await waitFor("beta in the rail", async () => (await railNames(main)).join() === "beta");
    assert.deepEqual(await tagsInDatabase(main), [{ name: "beta", color: "rgba(128, 128, 128, 1)" }]);

    // Recolour with a click into the picker's colour field.
    await waitForNoToast(tags);
    await clickText(tags, ".tag-item-name", "beta");
    await waitForPanel(tags);
    await click(tags, ".n-color-picker");
    await waitFor("the colour panel", () => tags.evaluate("!!document.querySelector('.n-color-picker-pallete')"));
    await click(tags, ".n-color-picker-pallete");
    await click(tags, ".panel-header h3"); // closes the colour panel
    await click(tags, '[data-test="save-tag"]');
    await waitForToast(tags, "更新成功");
    const recoloured = await waitFor("the new colour stored", async () => {
      const [row] = await tagsInDatabase(main);
      return row.color !== "rgba(128, 128, 128, 1)" && row;
    });
    assert.equal(recoloured.name, "beta");
    await waitFor("the rail's new colour", async () =>
      (await main.evaluate("document.querySelector('.tag-list .tag-item').style.background")).startsWith("rgb"),
    );

    await waitForNoToast(tags);
    await click(tags, '[data-test="delete-tag"]');
    await waitForToast(tags, "删除成功");
    await waitFor("the rail emptied", async () => (await railNames(main)).length === 0);
    assert.deepEqual(await tagsInDatabase(main), []);

    // The page goes with its window, maybe before the click's release is answered.
    await click(tags, ".close-button").catch(() => {});
    await waitFor("tags closed", async () => !(await labels(main)).includes("tags"));
  });

  await t.test("the about window shows the version and its links reach the desktop's opener", async () => {
    const about = await openByEvent(app, main, "open-about", "about");
    await waitFor("the version", async () => (await text(about, ".version-info")) === "版本: 0.0.3");
    assert.equal(await text(about, ".app-name"), "剪贴板");
    await click(about, '[data-test="feedback-link"]');
    await click(about, '[data-test="project-link"]');
    const lines = await waitFor("both links opened", async () => {
      const recorded = existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n") : [];
      return recorded.length === 2 && recorded;
    });
    assert.deepEqual(lines.sort(), ["https://quillmark.invalid", "https://quillmark.invalid/issues"]);
    assert.equal(await text(about, ".version-info"), "版本: 0.0.3");
    // Asked again, the open window comes forward instead of a second one.
    await main.invoke("plugin:event|emit", { event: "open-about", payload: "" });
    await sleep(300);
    assert.deepEqual((await labels(main)).filter((l) => l === "about"), ["about"]);
  });
});

// ---------------------------------------------------------------- the wake-up shortcut over our own windows

test("Super+C over the tag manager, settings or about window shows the history window, which stays", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const [mainId] = await waitFor("main mapped", () => findWindows("main").then((w) => w.length && w));
  const activeWindow = async () => (await x("xdotool", "getactivewindow")).trim();
  // Shown and active, and still so a while later.
  async function staysShownAndActive(ms = 1500) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (!(await visible(main)) || (await activeWindow()) !== mainId) return false;
      await sleep(100);
    }
    return true;
  }

  // The windows of our process on the screen; each new one is the window just opened.
  const ourWindows = async () =>
    (await x("xdotool", "search", "--onlyvisible", "--pid", String(app.proc.pid)).catch(() => "")).split("\n").filter(Boolean);
  const ids = {};
  for (const [label, open] of [
    ["tags", () => menuRow(main, "数据", "标签管理")],
    ["settings", () => openByEvent(app, main, "open-settings", "settings")],
    ["about", () => openByEvent(app, main, "open-about", "about")],
  ]) {
    const before = await ourWindows();
    await open();
    await app.page(label);
    [ids[label]] = await waitFor(`${label} mapped`, async () => {
      const added = (await ourWindows()).filter((id) => !before.includes(id));
      return added.length === 1 && added;
    });
  }
  const presses = 5;
  for (const label of ["tags", "settings", "about"]) {
    await t.test(`${label} focused by a click`, async () => {
      const id = ids[label];
      for (let press = 1; press <= presses; press++) {
        await main.invoke("plugin:window|hide", { label: "main" });
        await waitFor("main hidden", async () => !(await visible(main)));
        // Low in the window, left, above the others: no button, link or drag region there.
        await x("xdotool", "windowraise", id);
        const g = await windowGeometry(id);
        await x("xdotool", "mousemove", String(g.x + 8), String(g.y + g.height - 8), "click", "1");
        await waitFor(`${label} active`, async () => (await activeWindow()) === id);
        await x("xdotool", "key", "super+c");
        await waitFor("main shown", () => visible(main));
        assert.equal(await staysShownAndActive(), true, `press ${press}: the history window stays shown and focused`);
      }
    });
  }
});

// ---------------------------------------------------------------- pages killed with every window open

// One page process serves every window: a kill ends all their pages at once,
// and each must come back with its bridge, its settings and its data.
test("settings, the tag manager and the history window come back working each time their page process is killed", { skip: !hasDisplay && "no X display" }, async (t) => {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(home.configDir, "userSettings.json"), JSON.stringify({ theme: "blue", languages: "english" }));
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  const blue = "rgba(240,248,255,1)";
  const background = (page) =>
    page.evaluate("getComputedStyle(document.documentElement).getPropertyValue('--theme-background').trim()");
  const main = await app.page("main");
  await waitFor("the history opened", async () => (await app.logs()).includes("剪贴板监听服务已启动"));
  const added = await main.invoke("plugin:sql|execute", {
    db: "sqlite:clipboard.db",
    query: "INSERT INTO tags (name, color, created_at) VALUES ('kept', 'rgba(128, 128, 128, 1)', 1)",
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  await click(main, ".fixation-button"); // the history window stays up while another window has the focus
  await menuRow(main, "Data", "Tag Manager");
  await app.page("tags");
  await openByEvent(app, main, "open-settings", "settings");

  const tagNames = (page) => page.evaluate("[...document.querySelectorAll('.tag-item-name')].map((n) => n.textContent.trim())");
  // Every window's page answers through its bridge and shows what is stored.
  async function everyWindowWorks(when) {
    const pages = {};
    for (const label of ["main", "settings", "tags"]) {
      pages[label] = await app.page(label, { timeout: 90000 }).catch((error) => {
        throw new Error(`${when}: ${error.message}`);
      });
      const answer = await pages[label].invoke("plugin:window|get_all_windows");
      assert.equal(answer.ok, true, `${when}: ${label} answered ${JSON.stringify(answer)}`);
      assert.deepEqual([...answer.value].sort(), ["main", "settings", "tags"], when);
      assert.equal(await background(pages[label]), blue, `${when}: the theme of ${label}`);
    }
    assert.equal(await text(pages.settings, ".window-title"), "Settings", when);
    await waitFor(`${when}: the General tab`, async () => (await text(pages.settings, ".section-title")) === "General Settings");
    assert.equal(await text(pages.tags, ".window-title"), "Tag Manager", when);
    await waitFor(`${when}: the tag listed`, async () => (await tagNames(pages.tags)).join() === "kept");
    return pages;
  }
  await everyWindowWorks("before the kills");

  const killAll = async () => {
    const pids = await waitFor("the page processes", () => pageProcesses(home.root).length && pageProcesses(home.root));
    for (const pid of pids) process.kill(pid, "SIGKILL");
    return pids;
  };
  // After a calm while (ends more than 10 s apart) the reloads come quickest.
  const rounds = [
    { name: "the first kill", kills: 1 },
    { name: "a kill after a calm while", kills: 1, calm: true },
    { name: "two kills a second apart", kills: 2 },
    { name: "another kill after a calm while", kills: 1, calm: true },
    { name: "a last kill after a calm while", kills: 1, calm: true },
  ];
  let pages;
  for (const { name, kills, calm } of rounds) {
    if (calm) await sleep(10500);
    for (let kill = 1; kill <= kills; kill++) {
      const killed = await killAll();
      if (kill < kills) {
        // The next kill ends the page process that serves the reloads.
        await waitFor("a new page process", () => pageProcesses(home.root).some((pid) => !killed.includes(pid)), { timeout: 30000, interval: 20 });
        await sleep(1000);
      }
    }
    pages = await everyWindowWorks(`after ${name}`);
  }
  const logs = await app.logs();
  t.diagnostic(`pages loaded again for want of their bridge or listener: ${(logs.match(/ did not (connect its bridge|start listening)/g) || []).length}`);
  for (const label of ["main", "settings", "tags"])
    assert.match(logs, new RegExp(`\\[ERROR quillmark::shell\\] the page process of window ${label} ended \\(killed, code \\d+\\)`));

  // Its close button works: the bridge carries the click's command.
  await waitForNoToast(pages.settings);
  await click(pages.settings, ".close-button").catch(() => {});
  await waitFor("settings closed", async () => !(await labels(pages.main)).includes("settings"));
});

// ---------------------------------------------------------------- windows opened and closed again and again

// Each new window's page runs the shell's scripts once, with one web channel
// and its own window's label, and takes only the answers to its own calls:
// the scripts of the pages closed before it never run in it.
test("the about and settings windows opened and closed ten times each come up alone in their pages", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const shown = { about: [".app-name", "剪贴板"], settings: [".window-title", "设置"] };
  const faults = () => app.err.split("\n").filter((line) => /Uncaught|execCallbacks|ran again in this document/.test(line));
  for (let round = 1; round <= 10; round++) {
    for (const [event, label] of [["open-about", "about"], ["open-settings", "settings"]]) {
      const page = await openByEvent(app, main, event, label);
      const [selector, title] = shown[label];
      await waitFor(`${label} ${round} drawn`, async () => (await text(page, selector)) === title);
      assert.equal(await page.evaluate("window.__QM_LABEL__"), label, `${label} ${round}`);
      const answer = await page.invoke("plugin:window|get_all_windows");
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.ok(answer.value.includes(label), `${label} ${round}: ${JSON.stringify(answer.value)}`);
      await page.close();
      assert.equal((await main.invoke("plugin:window|close", { label })).ok, true);
      await waitFor(`${label} ${round} closed`, async () => !(await labels(main)).includes(label));
      assert.deepEqual(faults(), [], `after ${label} ${round}`);
    }
  }
  // Late answers and channel messages of the pages closed last have come by now.
  await sleep(1000);
  assert.deepEqual(faults(), []);
  assert.equal((await main.invoke("plugin:window|get_all_windows")).ok, true);
});

// ---------------------------------------------------------------- windows closed while their page process comes back

// A crash loop under memory pressure: the page process killed every few
// seconds, and two windows closed by the window manager a moment later, while
// the pages of every window are still to come back. The pages that stay come
// back with the shell's scripts and their bridges in time: the history page
// stores the next copy within a few seconds, and nothing waits for a page to be
// found dead.
test("windows closed while the pages come back from a page-process death leave the other pages whole", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app, owners } = await startedFor(t);
  let main = await app.page("main");
  await waitFor("the history opened", async () => (await app.logs()).includes("剪贴板监听服务已启动"));

  const open = async (label) => {
    if ((await labels(main)).includes(label)) return;
    if (label === "tags") {
      const options = { label: "tags", url: "/tags", width: 650, height: 500, visible: true };
      const made = await main.invoke("plugin:webview|create_webview_window", { options });
      assert.equal(made.ok, true, JSON.stringify(made));
    } else {
      await openByEvent(app, main, `open-${label}`, label);
    }
  };
  // The X window of each page, known by the one the window manager makes
  // active when the page asks for the focus (these windows share one title).
  const xWindows = async (pages) => {
    const ids = {};
    for (const [label, page] of Object.entries(pages)) {
      assert.equal((await page.invoke("plugin:window|set_focus", { label })).ok, true, label);
      ids[label] = await waitFor(`${label} active`, async () => {
        const id = (await x("xdotool", "getactivewindow").catch(() => "")).trim();
        return id && !Object.values(ids).includes(id) && id;
      });
    }
    return ids;
  };
  const closeByWindowManager = (id) => x("xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "alt+F4");
  // A window's page within the round's time, or a failure that names the round.
  const pageBy = (label, when, timeout) =>
    app.page(label, { timeout }).catch((error) => {
      throw new Error(`${when}: ${error.message}`);
    });
  const missedPages = async () => ((await app.logs()).match(/ did not (connect its bridge|start listening)[^\n]*/g) || []);

  // Each round closes two of the three windows and leaves the third with main.
  // Rounds come three in a row, each death within 10 s of the last (the
  // pages come back 0.25, 1 and 2 s after it), then a calm while.
  const closings = [["settings", "about"], ["settings", "tags"], ["about", "tags"]];
  const rounds = 9;
  for (let round = 1; round <= rounds; round++) {
    if (round > 1 && round % 3 === 1) await sleep(10500);
    const closed = closings[(round - 1) % closings.length];
    const kept = ["settings", "about", "tags"].filter((label) => !closed.includes(label));
    const pages = {};
    for (const label of ["settings", "about", "tags"]) await open(label);
    for (const label of ["settings", "about", "tags"]) pages[label] = await app.page(label);
    const ids = await xWindows(pages);
    const when = `round ${round} (${closed.join(" and ")} closed)`;

    const killedAt = Date.now();
    const pids = await waitFor("the page processes", () => pageProcesses(app.home.root).length && pageProcesses(app.home.root));
    for (const pid of pids) process.kill(pid, "SIGKILL");
    await sleep(300);
    for (const label of closed) await closeByWindowManager(ids[label]);

    const copied = `copied in ${when}`;
    owners.push(await setClipboardText(copied));
    const left = () => Math.max(1000, killedAt + 10000 - Date.now());
    main = await pageBy("main", when, left());
    await waitFor(`${when}: the copy stored`, async () =>
      (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content = ?", [copied]))[0].n === 1, { timeout: left() });
    t.diagnostic(`${when}: the copy stored ${Date.now() - killedAt} ms after the kill`);
    for (const label of kept) {
      const page = await pageBy(label, when, left());
      const answer = await page.invoke("plugin:window|get_all_windows");
      assert.equal(answer.ok, true, `${when}: ${label} answered ${JSON.stringify(answer)}`);
      assert.deepEqual([...answer.value].sort(), ["main", label].sort(), when);
    }
    assert.deepEqual(await missedPages(), [], when);
    await sleep(Math.max(0, 5000 - (Date.now() - killedAt)));
  }
  assert.deepEqual(await missedPages(), []);
  // Pages that came up without the shell's scripts are found at once and
  // loaded again, so the rounds above pass even then; but they are rare. The
  // scripts taken back from a closed window's dead page took them from the
  // pages loaded after it: more than one such page a round.
  const bare = (await app.logs()).match(/finished loading without the shell's scripts/g) || [];
  t.diagnostic(`pages loaded again at once for want of the shell's scripts: ${bare.length}`);
  assert.ok(bare.length < rounds / 3, `${bare.length} pages came up without the shell's scripts in ${rounds} rounds`);
});
