// The history window on the desktop, from its first start (no saved state):
// kept out of taskbars, keeping the place the user moved it to across hiding
// and showing, and never zoomed by Ctrl + the mouse wheel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { centreOf, findWindows, hasDisplay, sleep, startedFor, waitFor, windowGeometry, x } from "./harness.mjs";

test("the history window on the desktop", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const [id] = await waitFor("main shown", () => findWindows("main"));
  const netWmState = async () => x("xprop", "-id", id, "_NET_WM_STATE");
  const hideAndShow = async () => {
    assert.deepEqual(await main.invoke("plugin:window|hide", { label: "main" }), { ok: true, value: null });
    await waitFor("main hidden", async () => (await findWindows("main")).length === 0);
    assert.deepEqual(await main.invoke("plugin:window|show", { label: "main" }), { ok: true, value: null });
    await waitFor("main shown again", async () => (await findWindows("main")).length === 1);
    await sleep(300); // the window manager's placement, if any, comes with the map
  };

  await t.test("it is kept out of taskbars, also after hiding and showing", async () => {
    assert.match(await netWmState(), /_NET_WM_STATE_SKIP_TASKBAR/);
    await hideAndShow();
    assert.match(await netWmState(), /_NET_WM_STATE_SKIP_TASKBAR/);
  });

  await t.test("moved by its title bar, it keeps its place when hidden and shown", async () => {
    const start = await windowGeometry(id);
    const bar = await centreOf(main, "#title-bar");
    const x0 = start.x + 60;
    const y0 = Math.round(start.y + bar.y);
    await x("xdotool", "mousemove", "--sync", String(x0), String(y0), "mousedown", "1");
    for (let step = 1; step <= 5; step++) {
      await x("xdotool", "mousemove", "--sync", String(x0 - 30 * step), String(y0 + 20 * step));
      await sleep(60);
    }
    await x("xdotool", "mouseup", "1");
    await sleep(400);
    const moved = await windowGeometry(id);
    // Under load the last motions may come late; any clear move will do.
    assert.ok(moved.x <= start.x - 60 && moved.y >= start.y + 40, `the title bar moved the window: ${JSON.stringify({ start, moved })}`);
    for (let round = 1; round <= 2; round++) {
      await hideAndShow();
      const again = await windowGeometry(id);
      assert.deepEqual({ x: again.x, y: again.y }, { x: moved.x, y: moved.y }, `place after hide/show ${round}`);
    }
  });

  await t.test("Ctrl + the mouse wheel leaves the page at 100 %", async () => {
    const geometry = await windowGeometry(id);
    const before = await main.evaluate("({ width: innerWidth, ratio: devicePixelRatio })");
    await x("xdotool", "mousemove", "--sync", String(geometry.x + 175), String(geometry.y + 300));
    await x("xdotool", "keydown", "ctrl");
    try {
      for (let notch = 0; notch < 3; notch++) {
        await x("xdotool", "click", "4");
        await sleep(100);
      }
    } finally {
      await x("xdotool", "keyup", "ctrl");
    }
    await sleep(500);
    assert.deepEqual(await main.evaluate("({ width: innerWidth, ratio: devicePixelRatio })"), before);
    assert.equal(before.width, 350);
  });
});
