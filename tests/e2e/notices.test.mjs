// Notices that stay until closed, in the real program's 350 px history window:
// one that carries a whole file path (a history damaged while the program
// runs, a damaged settings file before the start) wraps inside the window in
// either language, with its close mark inside too; closed by a real click it
// is gone, and the menu bar and the title bar's buttons work again.
// Screenshots go to $QUILLMARK_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, openSync, readdirSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { click, hasDisplay, makeHome, setClipboardText, sleep, sql, startedFor, waitFor } from "./harness.mjs";

const skip = !hasDisplay && "no X display";
const artifacts = process.env.QUILLMARK_ARTIFACTS || null;
if (artifacts) mkdirSync(artifacts, { recursive: true });

const TEXTS = {
  chinese: {
    recovered: "剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：",
    carried: "；从中找回 0 条记录",
    settingsKept: "设置文件已损坏，已恢复默认设置。损坏的文件保留为：",
  },
  english: {
    recovered: "The clipboard database was damaged; a new one was started. The damaged file was kept as: ",
    carried: "; 0 entries could still be read and were carried over",
    settingsKept: "A settings file was damaged; its defaults were restored. The damaged file was kept as: ",
  },
};

// The program started on a home whose configuration folder holds `files`.
async function startWith(t, files = {}) {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true, mode: 0o700 });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(home.configDir, name), text);
  const { app, owners } = await startedFor(t, { home });
  const main = await app.page("main");
  return { app, main, home, copy: async (text) => owners.push(await setClipboardText(text)) };
}

const keptAs = (home, prefix) => readdirSync(home.configDir).filter((n) => n.startsWith(`${prefix}.damaged-`));

// Every notice on screen, with its box and its close mark's, and the viewport.
function notices(page) {
  return page.evaluate(`(() => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    return {
      width: innerWidth,
      height: innerHeight,
      shown: [...document.querySelectorAll('.n-message')].map((m) => ({
        text: m.querySelector('.n-message__content').textContent,
        box: box(m),
        close: m.querySelector('.n-message__close') && box(m.querySelector('.n-message__close')),
      })),
    };
  })()`);
}

function assertInside(box, { width, height }, what) {
  assert.ok(box.left >= 0 && box.right <= width && box.top >= 0 && box.bottom <= height,
    `${what} ${JSON.stringify(box)} lies outside the ${width}x${height} window`);
}

// The one notice shown, once it stands still (its entrance is animated).
async function theNotice(page) {
  let last;
  await waitFor("the notice", async () => {
    const now = await notices(page);
    const same = JSON.stringify(now) === JSON.stringify(last);
    last = now;
    return now.shown.length === 1 && same;
  }, { timeout: 30000, interval: 300 });
  return last;
}

// Checks the notice fits, then closes it with a real click on its close mark.
async function checkAndClose(page, expected, screenshot) {
  const layout = await theNotice(page);
  const [notice] = layout.shown;
  assert.equal(notice.text, expected);
  assertInside(notice.box, layout, "the notice");
  assert.ok(notice.close, "the notice has a close mark");
  assertInside(notice.close, layout, "its close mark");
  if (artifacts) await page.screenshot(join(artifacts, screenshot));
  await click(page, ".n-message__close");
  await waitFor("the notice gone", async () => (await notices(page)).shown.length === 0, { timeout: 5000 });
}

// The topmost element at the centre of `selector` belongs to it: a click there reaches it.
function reachable(page, selector) {
  return page.evaluate(`(() => {
    const element = document.querySelector(${JSON.stringify(selector)});
    if (!element) return false;
    const r = element.getBoundingClientRect();
    return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(${JSON.stringify(selector)});
  })()`);
}

for (const language of ["chinese", "english"]) {
  test(`${language}: the notice of a history damaged while the program runs fits the window, closes by a click, and leaves the menu and the title bar usable`, { skip }, async (t) => {
    const settings = language === "english" ? { "userSettings.json": '{"theme":"light","languages":"english"}' } : {};
    const { main, home, copy } = await startWith(t, settings);
    const stored = async (text) => (await sql(main, "SELECT id FROM clipboard_items WHERE content = ?", [text])).length === 1;
    await copy("copied before the damage");
    await waitFor("the first copy", () => stored("copied before the damage"));
    const path = join(home.configDir, "clipboard.db");
    const fd = openSync(path, "r+");
    writeSync(fd, randomBytes(40 * 1024), 0, 40 * 1024, 0);
    closeSync(fd);
    await copy("copied into a damaged history");
    await waitFor("the copy in the new history", () => stored("copied into a damaged history"), { timeout: 30000 });
    const [kept] = keptAs(home, "clipboard.db");
    assert.ok(kept, readdirSync(home.configDir).join(", "));
    const { recovered, carried } = TEXTS[language];
    await checkAndClose(main, recovered + join(home.configDir, kept) + carried, `notice-damaged-history-${language}.png`);

    // The menu bar opens its first menu, and its rows take clicks.
    await click(main, ".navbar-link", { index: 0 });
    await waitFor("the menu open", () => main.evaluate("!!document.querySelector('.submenu-link')"), { timeout: 5000 });
    assert.equal(await reachable(main, ".submenu-link"), true, "the menu's first row lies under nothing");
    await click(main, ".navbar-link", { index: 0 });
    await waitFor("the menu closed", async () => !(await main.evaluate("!!document.querySelector('.submenu')")), { timeout: 5000 });
    // The title bar's fix button fixes the window and unfixes it again; the hide button lies under nothing.
    assert.equal(await reachable(main, ".fixation-button"), true);
    await click(main, ".fixation-button");
    await waitFor("the unfix button", () => main.evaluate("!!document.querySelector('.unfixation-button')"), { timeout: 5000 });
    await click(main, ".unfixation-button");
    await waitFor("the fix button", () => main.evaluate("!!document.querySelector('.fixation-button')"), { timeout: 5000 });
    assert.equal(await reachable(main, ".window-controls .close-button"), true);
  });
}

// A damaged settings file is named in its notice; the wrapping covers a long
// name as well, in either language (the English case damages the shortcut file
// so that the stored language still applies).
const SETTINGS_CASES = [
  { language: "chinese", files: { "userSettings.json": "{ not json" }, damaged: "userSettings.json" },
  {
    language: "english",
    files: { "userSettings.json": '{"theme":"light","languages":"english"}', "userShortcutKeys.json": "{ not json" },
    damaged: "userShortcutKeys.json",
  },
];

for (const { language, files, damaged } of SETTINGS_CASES) {
  test(`${language}: the notice of a damaged ${damaged} fits the window and closes by a click`, { skip }, async (t) => {
    const { main, home } = await startWith(t, files);
    const kept = await waitFor("the file kept aside", () => keptAs(home, damaged)[0]);
    await checkAndClose(main, TEXTS[language].settingsKept + kept, `notice-settings-file-${language}.png`);
    await sleep(300);
    assert.equal(await reachable(main, ".fixation-button"), true);
  });
}
