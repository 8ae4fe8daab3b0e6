// The program starts, shows "main" frameless at its declared size, serves the
// web application, answers through the bridge, refuses what the grant does not
// allow, and writes well-formed log lines.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import {
  binary, hasDisplay, makeHome, sleep, startedFor, findWindows, windowGeometry, motifDecorations, waitFor,
} from "./harness.mjs";

test("start-up, bridge, grant and log", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app } = await startedFor(t);

  const main = await app.page("main");

  await t.test("main is mapped at 350x550 without decorations", async () => {
    const [id] = await waitFor("a visible window named main", () => findWindows("main").then((w) => w.length && w));
    const geometry = await windowGeometry(id);
    assert.equal(geometry.width, 350);
    assert.equal(geometry.height, 550);
    assert.equal(geometry.mapped, true);
    assert.equal(await motifDecorations(id), 0);
  });

  await t.test("the page is the web application at /list", async () => {
    assert.equal(await main.evaluate("location.pathname"), "/list");
    assert.equal(await main.evaluate("!!document.getElementById('app')"), true);
    // No global programming object of the shell: the bridge is the only way in.
    const globalsWithInvoke = await main.evaluate(
      "Object.keys(window).filter((k) => { try { const v = window[k]; return v && typeof v.invoke === 'function'; } catch { return false; } })",
    );
    assert.deepEqual(globalsWithInvoke, []);
  });

  await t.test("app version through the bridge", async () => {
    assert.deepEqual(await main.invoke("plugin:app|version"), { ok: true, value: "0.0.3" });
  });

  await t.test("commands outside the grant are refused with the exact text", async () => {
    for (const key of ["plugin:secret|steal", "plugin:fs|scope-app-index", "plugin:sql|load2"]) {
      const answer = await main.invoke(key, {});
      assert.equal(answer.ok, false, key);
      assert.match(answer.value, /^Command .* (not allowed by ACL|not found)$/);
    }
    assert.deepEqual(await main.invoke("plugin:secret|steal"), {
      ok: false,
      value: "Command plugin:secret|steal not allowed by ACL",
    });
    assert.deepEqual(await main.invoke("Reload_tray_menu"), { ok: false, value: "Command Reload_tray_menu not found" });
  });

  await t.test("a window under a label the program does not have is refused, and none is made", async () => {
    const pagesBefore = (await app.targets()).length;
    for (const label of ["intruder", "evil", "x1", "Settings", "about ", ""]) {
      const created = await main.invoke("plugin:webview|create_webview_window", {
        options: { label, url: "/list", width: 300, height: 300, visible: true },
      });
      const expected = label ? `window label \`${label}\` is not one of the program's windows` : "a window needs a label";
      assert.deepEqual(created, { ok: false, value: expected });
    }
    assert.deepEqual((await main.invoke("plugin:window|get_all_windows")).value, ["main"]);
    await sleep(500); // a page that was made would be listed by now
    assert.equal((await app.targets()).length, pagesBefore, "no page was made");
  });

  await t.test("logs.log holds well-formed lines", async () => {
    await main.invoke("plugin:log|log", { level: 3, message: "from the end-to-end test", location: "probe@test:1:2" });
    await main.invoke("plugin:log|log", { level: 2, message: "debug is dropped" });
    const text = await waitFor("the page record in logs.log", async () => {
      const t = await app.logs();
      return t.includes("from the end-to-end test") && t;
    });
    assert.ok(text.endsWith("\n"));
    for (const line of text.slice(0, -1).split("\n")) {
      assert.match(line, /^\[(ERROR|WARN|INFO) (webview|webview:.+|quillmark_lib::[a-z_]+)\] ./, line);
    }
    assert.ok(text.includes("[INFO webview:probe@test:1:2] from the end-to-end test\n"));
    assert.ok(!text.includes("debug is dropped"));
    assert.ok(app.out.includes("[INFO webview:probe@test:1:2] from the end-to-end test"));
  });
});

test("a log file that cannot be opened stops start-up with 101", { skip: !hasDisplay && "no X display" }, async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  // A plain file where the log folder belongs: the folder cannot be created.
  mkdirSync(home.localDir, { recursive: true });
  writeFileSync(home.logDir, "not a folder");
  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, QTWEBENGINE_DISABLE_SANDBOX: "1", ...home.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const code = await new Promise((resolve) => child.on("exit", resolve));
  assert.equal(code, 101);
  assert.match(stderr, /error while running the application: failed to initialize plugin `log`: /);
});
