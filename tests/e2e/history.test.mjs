// The history window in the real program: copied texts and images become
// cards, search, pin, delete, copy back and hide, focus loss, the wake-up
// shortcut, binding a tag by dragging, clearing the history, and switching
// the theme and the language. Screenshots go to $QUILLMARK_ARTIFACTS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  cardTexts,
  centreOf,
  click,
  clipboardText,
  findWindows,
  hasDisplay,
  pngFile,
  setClipboardFile,
  setClipboardText,
  sleep,
  startedFor,
  waitFor,
  windowGeometry,
  x,
} from "./harness.mjs";

const artifacts = process.env.QUILLMARK_ARTIFACTS || null;
if (artifacts) mkdirSync(artifacts, { recursive: true });

// ---------------------------------------------------------------- page helpers

async function waitForCards(page, what, predicate, timeout = 15000) {
  let last;
  try {
    return await waitFor(what, async () => {
      last = await cardTexts(page);
      return predicate(last) && last;
    }, { timeout });
  } catch (error) {
    throw new Error(`${error.message}; cards: ${JSON.stringify(last)}`);
  }
}

const MODIFIERS = { alt: 1, ctrl: 2, meta: 4, shift: 8 };

async function pressKey(page, key, code, keyCode, modifiers = []) {
  const mask = modifiers.reduce((sum, m) => sum | MODIFIERS[m], 0);
  const base = { key, code, windowsVirtualKeyCode: keyCode, modifiers: mask };
  await page.client.Input.dispatchKeyEvent({ type: "rawKeyDown", ...base });
  await page.client.Input.dispatchKeyEvent({ type: "keyUp", ...base });
}

const cardIndex = async (page, text) => (await cardTexts(page)).indexOf(text);

async function menuRow(page, top, row) {
  await click(page, ".navbar-link", { index: await page.evaluate(
    `[...document.querySelectorAll('.navbar-link')].findIndex((a) => a.textContent.trim() === ${JSON.stringify(top)})`,
  ) });
  const index = await waitFor(`menu row ${row}`, async () => {
    const i = await page.evaluate(
      `[...document.querySelectorAll('.submenu-link')].findIndex((a) => a.textContent.trim() === ${JSON.stringify(row)})`,
    );
    return i >= 0 ? i + 1 : 0;
  });
  await click(page, ".submenu-link", { index: index - 1 });
}

const mainVisible = async () => (await findWindows("main")).length > 0;

async function sql(page, query, values = []) {
  const answer = await page.invoke("plugin:sql|select", { db: "sqlite:clipboard.db", query, values });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

const themeBackground = (page) =>
  page.evaluate("document.documentElement.style.getPropertyValue('--theme-background')");

async function screenshot(page, name) {
  if (!artifacts) return;
  await sleep(400); // let the 0.3 s colour transitions end
  await page.screenshot(join(artifacts, name));
}

// The program, and the clipboard owners a scenario starts, ended with it.
async function startWithOwners(t) {
  const { app, owners } = await startedFor(t);
  return { app, keep: (child) => (owners.push(child), child) };
}

// ---------------------------------------------------------------- the scenario

test("the history window", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app, keep } = await startWithOwners(t);

  const main = await app.page("main");
  await waitFor("the empty history", () => main.evaluate("!!document.querySelector('.empty')"));

  await t.test("copied texts and an image show at the top, the image with its thumbnail", async () => {
    keep(await setClipboardText("first copy"));
    await waitForCards(main, "the first text", (c) => c[0] === "first copy");
    keep(await setClipboardText("second copy"));
    await waitForCards(main, "the second text on top", (c) => c[0] === "second copy" && c[1] === "first copy");
    keep(await setClipboardFile(pngFile(join(app.home.root, "picture.png")), "image/png"));
    await waitForCards(main, "the image card with its thumbnail", (c) => c[0] === "[image]");
    // The file's own bytes behind an object URL, drawn at the file's size.
    const image = await main.evaluate(`(async () => {
      const img = document.querySelector('.thumbnail img');
      const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
      await img.decode();
      return { src: img.src, head: [...bytes.slice(0, 4)], width: img.naturalWidth, height: img.naturalHeight };
    })()`);
    assert.match(image.src, /^blob:/);
    assert.deepEqual([image.head, image.width, image.height], [[0x89, 0x50, 0x4e, 0x47], 48, 32]);
    assert.deepEqual(
      await main.evaluate("[...document.querySelectorAll('.type-label')].map((l) => l.textContent.trim())"),
      ["图片", "文本", "文本"],
    );
    await screenshot(main, "history-light-chinese.png");
  });

  await t.test("Chinese renders with a CJK font", async () => {
    const { root } = await main.client.DOM.getDocument();
    const { nodeId } = await main.client.DOM.querySelector({ nodeId: root.nodeId, selector: ".window-title" });
    await main.client.CSS.enable();
    const { fonts } = await main.client.CSS.getPlatformFontsForNode({ nodeId });
    assert.ok(fonts.length > 0);
    assert.ok(
      fonts.every((f) => /wenquanyi|wqy|noto.*cjk|droid sans fallback|source han/i.test(f.familyName)),
      JSON.stringify(fonts),
    );
  });

  await t.test("Ctrl+F opens the search; typing filters; Ctrl+F again closes and clears", async () => {
    await pressKey(main, "f", "KeyF", 70, ["ctrl"]);
    await waitFor("the search field focused", () => main.evaluate("document.activeElement?.id === 'search-input'"));
    await main.client.Input.insertText({ text: "first" });
    await waitForCards(main, "the search result", (c) => c.length === 1 && c[0] === "first copy");
    await pressKey(main, "f", "KeyF", 70, ["ctrl"]);
    await waitForCards(main, "the whole list again", (c) => c.length === 3);
    assert.equal(await main.evaluate("!!document.querySelector('.search-container')"), false);
  });

  await t.test("pin and unpin", async () => {
    await click(main, ".pin-button", { index: await cardIndex(main, "first copy") });
    await waitForCards(main, "the pinned entry first", (c) => c[0] === "first copy");
    assert.equal(await main.evaluate("!!document.querySelector('.clipboard-item .pin-button [data-icon=UntopIcon]')"), true);
    await click(main, ".pin-button", { index: 0 });
    await waitForCards(main, "the entry back in its place", (c) => c[2] === "first copy");
  });

  await t.test("delete an image entry from its menu, and its file with it", async () => {
    const [{ file_path: path }] = await sql(main, "SELECT file_path FROM clipboard_items WHERE type = 'image'");
    assert.ok(existsSync(path), path);
    const index = await cardIndex(main, "[image]");
    await click(main, ".more-button", { index });
    await waitFor("the drop-down menu", () => main.evaluate("!!document.querySelector('.dropdown-menu')"));
    await click(main, ".dropdown-item.delete");
    await waitForCards(main, "the image card gone", (c) => !c.includes("[image]") && c.length === 2);
    assert.equal(existsSync(path), false);
  });

  await t.test("a double-click copies the text back and hides the window; Super+C shows it", async () => {
    await click(main, ".clipboard-item", { index: await cardIndex(main, "first copy"), clickCount: 2 });
    await waitFor("the text on the clipboard", async () => (await clipboardText()) === "first copy");
    await waitFor("main hidden", async () => !(await mainVisible()));
    await x("xdotool", "key", "super+c");
    await waitFor("main shown again", mainVisible);
  });

  await t.test("the desktop's close request hides main and its page goes on; Super+C shows it", async () => {
    const [id] = await findWindows("main");
    await x("xdotool", "windowactivate", "--sync", id);
    await x("xdotool", "key", "--clearmodifiers", "alt+F4");  // openbox: Close
    await waitFor("main hidden", async () => !(await mainVisible()));
    assert.deepEqual(await findWindows("main", { visibleOnly: false }), [id], "the same window, unmapped");
    assert.equal(await main.evaluate("!!document.querySelector('.clipboard-item')"), true, "the page still holds the history");
    await x("xdotool", "key", "super+c");
    await waitFor("main shown again", mainVisible);
  });

  await t.test("focus on another window hides main unless it is fixed", async () => {
    await click(main, ".fixation-button");
    await waitFor("the unfix button", () => main.evaluate("!!document.querySelector('.unfixation-button')"));
    const other = keep(spawn("xmessage", ["-name", "focus-thief", "-title", "focus-thief", "other window"]));
    const [thief] = await waitFor("the other window", () => findWindows("focus-thief").then((w) => w.length && w));
    await x("xdotool", "windowactivate", "--sync", thief);
    await sleep(800);
    assert.equal(await mainVisible(), true, "a fixed window stays on focus loss");
    await click(main, ".clipboard-item", { index: await cardIndex(main, "second copy"), clickCount: 2 });
    await waitFor("the text on the clipboard", async () => (await clipboardText()) === "second copy");
    await sleep(500);
    assert.equal(await mainVisible(), true, "a fixed window stays after a copy back");

    await click(main, ".unfixation-button");
    await waitFor("the fix button", () => main.evaluate("!!document.querySelector('.fixation-button')"));
    await x("xdotool", "key", "super+c");
    await sleep(300);
    await x("xdotool", "windowactivate", "--sync", thief);
    await waitFor("main hidden on focus loss", async () => !(await mainVisible()));
    other.kill();
    await x("xdotool", "key", "super+c");
    await waitFor("main shown again", mainVisible);
  });

  await t.test("a tap on the title bar leaves the window shown, focused and in place", async () => {
    const [id] = await findWindows("main");
    const hidesLogged = async () => (await app.logs()).split("窗口失焦自动隐藏").length - 1;
    const hidesBefore = await hidesLogged();
    const start = await windowGeometry(id);
    try {
      // Press and release a millisecond apart, as a touchpad's tap-to-click does.
      for (let tap = 1; tap <= 4; tap++) {
        await x("xdotool", "mousemove", "--window", id, "150", "12", "click", "1");
        // The window manager took the focus some 100 ms after such a tap.
        await sleep(1000);
        assert.equal(await mainVisible(), true, `tap ${tap}: the window stays shown`);
        assert.equal((await x("xdotool", "getactivewindow")).trim(), id, `tap ${tap}: the window keeps the focus`);
        // No move was started that the pointer would now drag along.
        await x("xdotool", "mousemove", "--window", id, "250", "300");
        await sleep(300);
        const now = await windowGeometry(id);
        assert.deepEqual([now.x, now.y], [start.x, start.y], `tap ${tap}: the window stays in place`);
      }
      assert.equal(await hidesLogged(), hidesBefore, "no focus loss was logged");
    } finally {
      if (!(await mainVisible())) await x("xdotool", "key", "super+c"); // for the scenarios after this one
    }
  });

  await t.test("the title bar drags the window unless it is fixed; its buttons never do", async () => {
    const [id] = await findWindows("main");
    const dragBy = async (selector, dx, dy) => {
      const start = await windowGeometry(id);
      const at = await centreOf(main, selector);
      const x0 = Math.round(start.x + (selector === "#title-bar" ? 60 : at.x));
      const y0 = Math.round(start.y + at.y);
      await x("xdotool", "mousemove", "--sync", String(x0), String(y0), "mousedown", "1");
      for (let step = 1; step <= 5; step++) {
        await x("xdotool", "mousemove", "--sync", String(x0 + (dx * step) / 5), String(y0 + (dy * step) / 5));
        await sleep(60);
      }
      await x("xdotool", "mouseup", "1");
      await sleep(400);
      const end = await windowGeometry(id);
      return { dx: end.x - start.x, dy: end.y - start.y };
    };
    const moved = await dragBy("#title-bar", 80, 40);
    assert.ok(Math.abs(moved.dx - 80) <= 4 && Math.abs(moved.dy - 40) <= 4, `the bar moved the window by ${JSON.stringify(moved)}`);
    assert.equal(await mainVisible(), true, "the move's keyboard hold did not hide the window");
    const other = keep(spawn("xmessage", ["-name", "after-move", "-title", "after-move", "other window"]));
    await waitFor("main hidden by a real focus loss after the move", async () => !(await mainVisible()));
    other.kill();
    await x("xdotool", "key", "super+c");
    await waitFor("main shown again", mainVisible);
    assert.deepEqual(await dragBy("#hide-button-img", -60, 30), { dx: 0, dy: 0 }, "a button is no drag region");
    await x("xdotool", "key", "super+c"); // the hide button hid it
    await waitFor("main shown", mainVisible);
    await click(main, ".fixation-button");
    await waitFor("the unfix button", () => main.evaluate("!!document.querySelector('.unfixation-button')"));
    assert.deepEqual(await dragBy("#title-bar", -80, -40), { dx: 0, dy: 0 }, "a fixed bar is no drag region");
    await click(main, ".unfixation-button");
  });

  await t.test("dragging 绑定标签 onto a tag binds it and shows the chip", async () => {
    const created = await main.invoke("plugin:sql|execute", {
      db: "sqlite:clipboard.db",
      query: "INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?), (?, ?, ?)",
      values: ["工作", "rgba(41, 98, 255, 1)", 1, "home", "#f5c400", 2],
    });
    assert.equal(created.ok, true, JSON.stringify(created));
    await main.invoke("plugin:event|emit", { event: "reload-tags", payload: null });
    await waitFor("two tabs on the rail", () => main.evaluate("document.querySelectorAll('.tag-item').length === 2"));

    const index = await cardIndex(main, "second copy");
    await click(main, ".more-button", { index });
    await waitFor("the drop-down menu", () => main.evaluate("!!document.querySelector('.dropdown-item.drag')"));

    // The drag as the page sees it: intercepted at its start, then its events
    // delivered over the tab.
    const input = main.client.Input;
    await input.setInterceptDrags({ enabled: true });
    const intercepted = new Promise((resolve) => main.client.once("Input.dragIntercepted", resolve));
    const from = await centreOf(main, ".dropdown-item.drag");
    await input.dispatchMouseEvent({ type: "mouseMoved", x: from.x, y: from.y });
    await input.dispatchMouseEvent({ type: "mousePressed", x: from.x, y: from.y, button: "left", clickCount: 1 });
    for (let step = 1; step <= 5; step++) {
      await input.dispatchMouseEvent({ type: "mouseMoved", x: from.x - step * 20, y: from.y, button: "left" });
    }
    const { data } = await intercepted;
    const expanded = await main.evaluate("document.querySelectorAll('.tag-item.tag-expanded').length");
    assert.equal(expanded, 2, "every tab the entry lacks opens as a target");
    const to = await centreOf(main, ".tag-item", 0);
    await input.dispatchDragEvent({ type: "dragEnter", x: to.x, y: to.y, data });
    await input.dispatchDragEvent({ type: "dragOver", x: to.x, y: to.y, data });
    await input.dispatchDragEvent({ type: "drop", x: to.x, y: to.y, data });
    await input.dispatchMouseEvent({ type: "mouseReleased", x: to.x, y: to.y, button: "left", clickCount: 1 });
    await input.setInterceptDrags({ enabled: false });

    await waitFor("the chip on the card", () =>
      main.evaluate(`[...document.querySelectorAll('.clipboard-item')].some((card) =>
        card.querySelector('.content-text')?.textContent === 'second copy' &&
        [...card.querySelectorAll('.item-tag-name')].some((chip) => chip.textContent === '工作'))`),
    );
    assert.equal(await main.evaluate("!!document.querySelector('.dropdown-menu')"), false);
    const links = await sql(main, "SELECT ci.content FROM item_tags it JOIN clipboard_items ci ON ci.id = it.item_id");
    assert.deepEqual(links, [{ content: "second copy" }]);
  });

  await t.test("the theme switched from the menu reaches every open window", async () => {
    await click(main, ".fixation-button"); // opening another window takes the focus
    await menuRow(main, "程序", "偏好设置");
    const settings = await app.page("settings");
    assert.equal(await themeBackground(settings), "rgba(255,255,255,1)");
    await menuRow(main, "主题", "深色");
    await waitFor("dark in main", async () => (await themeBackground(main)) === "rgba(20,20,20,1)");
    await waitFor("dark in settings", async () => (await themeBackground(settings)) === "rgba(20,20,20,1)");
    await screenshot(main, "history-dark-chinese.png");
    await menuRow(main, "主题", "浅色");
    await waitFor("light in settings", async () => (await themeBackground(settings)) === "rgba(255,255,255,1)");
    await main.invoke("plugin:window|close", { label: "settings" });
    await click(main, ".unfixation-button");
  });

  await t.test("the menus and texts follow the language", async () => {
    await main.invoke("plugin:event|emit", { event: "language-changed", payload: "english" });
    await waitFor("English labels", async () =>
      (await main.evaluate("[...document.querySelectorAll('.navbar-link')].map((a) => a.textContent).join()")) ===
        "Program,Data,Themes,Help",
    );
    assert.equal(await main.evaluate("document.querySelector('.window-title').textContent"), "Clipboard");
    await screenshot(main, "history-light-english.png");
    await main.invoke("plugin:event|emit", { event: "language-changed", payload: "chinese" });
    await waitFor("Chinese labels", async () =>
      (await main.evaluate("document.querySelector('.window-title').textContent")) === "剪贴板",
    );
  });

  await t.test("clearing the history removes the images folder and keeps the tags", async () => {
    keep(await setClipboardFile(pngFile(join(app.home.root, "second.png"), 20, 20), "image/png"));
    await waitForCards(main, "the new image", (c) => c[0] === "[image]");
    const images = join(app.home.localDir, "images");
    assert.ok(existsSync(images));
    await menuRow(main, "数据", "清空剪贴板");
    await waitFor("the empty state", () => main.evaluate("!!document.querySelector('.empty')"));
    assert.equal(existsSync(images), false);
    assert.equal((await sql(main, "SELECT COUNT(*) AS n FROM clipboard_items"))[0].n, 0);
    assert.equal((await sql(main, "SELECT COUNT(*) AS n FROM tags"))[0].n, 2);
    assert.equal(await main.evaluate("document.querySelectorAll('.tag-item').length"), 2);
    await waitFor("the success message", () => main.evaluate("document.body.textContent.includes('清空历史记录成功')"));
  });
});

// ---------------------------------------------------------------- hard input

/** Two real clicks `gap` ms apart at one point: the second completes a double-click. */
async function doubleClickAt(page, { x: px, y: py }, gap = 120) {
  const input = page.client.Input;
  await input.dispatchMouseEvent({ type: "mouseMoved", x: px, y: py });
  for (const clickCount of [1, 2]) {
    if (clickCount === 2) await sleep(gap);
    await input.dispatchMouseEvent({ type: "mousePressed", x: px, y: py, button: "left", clickCount });
    await input.dispatchMouseEvent({ type: "mouseReleased", x: px, y: py, button: "left", clickCount });
  }
}

/** The clipboard's text, also one of megabytes. */
async function clipboardLongText() {
  const { execFile } = await import("node:child_process");
  return new Promise((resolve, reject) =>
    execFile("xclip", ["-o", "-selection", "clipboard"], { maxBuffer: 64 << 20 }, (error, stdout) =>
      error ? reject(error) : resolve(stdout)),
  );
}

async function clipboardTargets() {
  try {
    return (await x("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS")).split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

test("the history window under hard input", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app, keep } = await startWithOwners(t);
  const main = await app.page("main");
  const showMain = async () => {
    if (await mainVisible()) return;
    await x("xdotool", "key", "super+c");
    await waitFor("main shown", mainVisible);
  };

  await t.test("a 1 MB text shows its start on a card and goes back whole", async () => {
    const unit = "长文本🙂 mixed 中文 and emoji ✓ ";
    const long = "long text start " + unit.repeat(Math.ceil(1_000_000 / unit.length));
    keep(await setClipboardText(long));
    await waitForCards(main, "the long text's card", (c) => c[0]?.startsWith("long text start "), 20000);
    const shown = await main.evaluate("document.querySelector('.content-text').textContent.length");
    assert.ok(shown < 10000, `the card holds ${shown} characters`);
    // The three lines look as before: filled, the last one cut with an ellipsis.
    const lines = await main.evaluate(`(() => {
      const text = document.querySelector('.content-text');
      return { height: text.getBoundingClientRect().height, line: parseFloat(getComputedStyle(text).lineHeight),
        clipped: text.scrollHeight > text.clientHeight };
    })()`);
    assert.ok(lines.clipped && Math.round(lines.height / lines.line) === 3, JSON.stringify(lines));
    keep(await setClipboardText("a short one"));
    await waitForCards(main, "the next copy on top", (c) => c[0] === "a short one", 20000);
    await doubleClickAt(main, await centreOf(main, ".clipboard-item .content-text", 1));
    await waitFor("the whole text on the clipboard", async () => (await clipboardLongText()) === long, { timeout: 20000 });
    await showMain();
  });

  await t.test("a text holding a NUL is stored and goes back whole", async () => {
    const text = "nul-before\0nul-after";
    keep(await setClipboardText(text));
    await waitForCards(main, "the card of the text with a NUL", (c) => c[0]?.startsWith("nul-before"), 20000);
    const stored = await sql(main, "SELECT length(CAST(content AS BLOB)) AS n FROM clipboard_items WHERE content = ?", [text]);
    assert.deepEqual(stored, [{ n: 20 }]);
    await showMain();
    await doubleClickAt(main, await centreOf(main, ".clipboard-item .content-text", 0));
    await waitFor("all 20 bytes on the clipboard", async () => (await clipboardText()) === text);
    await showMain();
  });

  await t.test("a 50 MB text reaches the page as its start; the list starts promptly", async () => {
    // Made by SQLite itself, so 50 MB never crosses the bridge here.
    const made = await main.invoke("plugin:sql|execute", {
      db: "sqlite:clipboard.db",
      query: "INSERT INTO clipboard_items (content, copy_time, type) VALUES ('huge ' || replace(hex(zeroblob(25000000)), '00', 'xy'), ?, 'text')",
      values: [Date.now() + 60_000],
    });
    assert.equal(made.ok, true, JSON.stringify(made));
    const started = Date.now();
    await main.evaluate("document.documentElement.dataset.ready = ''");
    await main.client.Page.reload({ ignoreCache: true });
    await waitFor("the reloaded page", () => main.evaluate("document.documentElement.dataset.ready === '1'"), { timeout: 30000 });
    await waitForCards(main, "the huge entry's card", (c) => c[0]?.startsWith("huge xyxy"), 20000);
    t.diagnostic(`reload to the first cards: ${Date.now() - started} ms`);
    const shown = await main.evaluate("document.querySelector('.content-text').textContent.length");
    assert.ok(shown < 10000, `the card holds ${shown} characters`);
    const [{ n }] = await sql(main, "SELECT length(content) AS n FROM clipboard_items WHERE content LIKE 'huge %'");
    assert.equal(n, 50_000_005, "the entry stays whole in the database");
    const deleted = await main.invoke("plugin:sql|execute", {
      db: "sqlite:clipboard.db", query: "DELETE FROM clipboard_items WHERE content LIKE 'huge %'", values: [],
    });
    assert.equal(deleted.ok, true);
  });

  await t.test("a double-click on a pin button pins that entry and copies it, never another", async () => {
    for (const text of ["pin one", "pin two", "pin three"]) {
      keep(await setClipboardText(text));
      await waitForCards(main, text, (c) => c[0] === text);
    }
    await showMain();
    await doubleClickAt(main, await centreOf(main, ".pin-button", await cardIndex(main, "pin two")));
    await waitForCards(main, "the pinned entry first", (c) => c[0] === "pin two");
    await sleep(600);
    const pinned = await sql(main, "SELECT content FROM clipboard_items WHERE is_topped = 1");
    assert.deepEqual(pinned, [{ content: "pin two" }]);
    assert.equal(await clipboardText(), "pin two");
    await showMain();
    await click(main, ".pin-button", { index: 0 });
    await waitFor("unpinned", async () => (await sql(main, "SELECT id FROM clipboard_items WHERE is_topped = 1")).length === 0);
  });

  await t.test("a double-click on an image card's thumbnail copies the image back", async () => {
    keep(await setClipboardFile(pngFile(join(app.home.root, "thumb.png"), 64, 48), "image/png"));
    await waitForCards(main, "the image card", (c) => c[0] === "[image]");
    keep(await setClipboardText("text over the image"));
    await waitForCards(main, "the text on top", (c) => c[0] === "text over the image");
    await showMain();
    await doubleClickAt(main, await centreOf(main, ".thumbnail img"));
    await waitFor("the image on the clipboard", async () => (await clipboardTargets()).includes("image/png"));
    await waitFor("main hidden", async () => !(await mainVisible()));
    assert.equal(await main.evaluate("!!document.querySelector('.n-image-preview-container')"), false, "no preview opened");
    await showMain();
  });

  await t.test("a drop right after entering a tag binds it", async () => {
    const created = await main.invoke("plugin:sql|execute", {
      db: "sqlite:clipboard.db",
      query: "INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)",
      values: ["fast", "#2962ff", 1],
    });
    assert.equal(created.ok, true, JSON.stringify(created));
    await main.invoke("plugin:event|emit", { event: "reload-tags", payload: null });
    await waitFor("the tab", () => main.evaluate("document.querySelectorAll('.tag-item').length === 1"));
    const [first] = await cardTexts(main);
    await click(main, ".more-button", { index: 0 });
    await waitFor("the drop-down menu", () => main.evaluate("!!document.querySelector('.dropdown-item.drag')"));

    // The real pointer through the X server: the page sees the drag as the
    // window system delivers it, where the tab gets its dragenter at the
    // motion that enters it and its first dragover only at the next one.
    const [id] = await findWindows("main");
    const origin = await windowGeometry(id);
    const screen = ({ x: px, y: py }) => [String(Math.round(origin.x + px)), String(Math.round(origin.y + py))];
    const [sx, sy] = screen(await centreOf(main, ".dropdown-item.drag"));
    await x("xdotool", "mousemove", "--sync", sx, sy, "mousedown", "1");
    for (let step = 1; step <= 6; step++) {
      await x("xdotool", "mousemove", "--sync", String(Number(sx) - step * 30), sy);
      await sleep(80);
    }
    await waitFor("the tab open as a target", () => main.evaluate("!!document.querySelector('.tag-item.tag-expanded')"));
    await sleep(350); // the tab's opening transition
    await x("xdotool", "mousemove", "--sync", ...screen(await centreOf(main, ".tag-item", 0)));
    await sleep(150);
    await x("xdotool", "mouseup", "1");

    await waitFor("the link", async () =>
      (await sql(main, "SELECT ci.content FROM item_tags it JOIN clipboard_items ci ON ci.id = it.item_id")).length === 1,
    );
    assert.deepEqual(await sql(main, "SELECT ci.content FROM item_tags it JOIN clipboard_items ci ON ci.id = it.item_id"),
      [{ content: first }]);
  });

  await t.test("a wide image's card holds a picture of its own width; a click previews the whole image", async () => {
    keep(await setClipboardFile(pngFile(join(app.home.root, "wide.png"), 1600, 400), "image/png"));
    await waitForCards(main, "the wide image card", (c) => c[0] === "[image]");
    const drawn = await waitFor("the card-sized picture", () => main.evaluate(`(async () => {
      const img = document.querySelector('.thumbnail img');
      await img.decode();
      const across = Math.ceil(img.closest('.content-paragraph').clientWidth * devicePixelRatio);
      return img.naturalWidth < 1600 && { width: img.naturalWidth, height: img.naturalHeight, across };
    })()`));
    assert.deepEqual(drawn, { width: drawn.across, height: Math.round(drawn.across / 4), across: drawn.across });
    await click(main, ".thumbnail img");
    const shown = await waitFor("the preview of the whole image", () => main.evaluate(`(async () => {
      const img = document.querySelector('.n-image-preview');
      if (!img) return false;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    })()`));
    assert.deepEqual(shown, [1600, 400]);
    await pressKey(main, "Escape", "Escape", 27);
    await waitFor("the preview closed", async () => !(await main.evaluate("!!document.querySelector('.n-image-preview')")));
  });
});
