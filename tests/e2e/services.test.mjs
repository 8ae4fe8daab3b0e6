// The platform services in the real program: every command the pages call,
// from each of the four windows, with the answers the pages rely on; a real
// key grab pressed with xdotool; the clipboard served to other programs; the
// file scope's refusals; links handed to a stand-in "xdg-open"; exit codes and
// a restart with the same arguments.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary, hasDisplay, processesWithHome, repoRoot, startQuillmark, startedFor, waitFor, x } from "./harness.mjs";

const skip = !hasDisplay && "no X display";
const LABELS = ["main", "settings", "tags", "about"];
const ROUTES = { settings: "/settings", tags: "/tags", about: "/about" };
const SHORTCUTS = { main: "Ctrl+Shift+F9", settings: "Ctrl+Shift+F10", tags: "Ctrl+Shift+F11", about: "Ctrl+Shift+F12" };
const bytes = (text) => ({ __bytes__: Buffer.from(text).toString("base64") });

// A stand-in for the desktop's default handler, first on PATH: it writes down what it is asked to open.
function standInOpener() {
  const dir = mkdtempSync(join(tmpdir(), "quillmark-opener-"));
  const log = join(dir, "opened.log");
  writeFileSync(join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${log}"\n`);
  chmodSync(join(dir, "xdg-open"), 0o755);
  const opened = () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
  return { env: { PATH: `${dir}:${process.env.PATH}` }, opened, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

async function openWindow(main, app, label) {
  const created = await main.invoke("plugin:webview|create_webview_window", {
    options: { label, url: ROUTES[label], width: 500, height: 500, visible: true, decorations: false },
  });
  assert.deepEqual(created, { ok: true, value: null }, `create ${label}`);
  return app.page(label);
}

// Messages of a callback channel, kept in the page.
async function openChannel(page, name) {
  return page.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    window.__qmChannels = window.__qmChannels || {};
    window.__qmChannels[${JSON.stringify(name)}] = [];
    const channel = 800000 + Math.floor(Math.random() * 1e5);
    bridge.channel.connect((id, message) => {
      if (id === channel) window.__qmChannels[${JSON.stringify(name)}].push(JSON.parse(message));
    });
    return "__CHANNEL__:" + channel;
  })()`);
}
const channelMessages = (page, name) => page.evaluate(`window.__qmChannels[${JSON.stringify(name)}]`);

test("every command the pages call works from each window", { skip }, async (t) => {
  const opener = standInOpener();
  const app = await startQuillmark({ env: opener.env });
  t.after(async () => {
    await app.stop();
    app.home.remove();
    opener.remove();
  });
  const main = await app.page("main");
  const pages = { main };
  for (const label of LABELS.slice(1)) pages[label] = await openWindow(main, app, label);
  const logo = readFileSync(join(repoRoot, "ui/src/assets/logo.png"));

  for (const label of LABELS) {
    const page = pages[label];
    const ok = async (key, args, expected) => {
      const answer = await page.invoke(key, args);
      assert.equal(answer.ok, true, `${label} ${key}: ${JSON.stringify(answer.value)}`);
      if (expected !== undefined) assert.deepEqual(answer.value, expected, `${label} ${key}`);
      return answer.value;
    };

    await t.test(`${label}: sql load, execute, select on the shared database`, async () => {
      const db = await ok("plugin:sql|load", { db: "sqlite:clipboard.db" }, "sqlite:clipboard.db");
      await ok("plugin:sql|execute", { db, query: "CREATE TABLE IF NOT EXISTS walk (label TEXT, n INTEGER, b BLOB)", values: [] });
      const done = await ok("plugin:sql|execute", { db, query: "INSERT INTO walk VALUES (?, ?, ?)", values: [label, 1.5, bytes("x")] });
      assert.equal(done.rowsAffected, 1);
      assert.equal(typeof done.lastInsertId, "number");
      await ok("plugin:sql|select", { db, query: "SELECT label, n, b FROM walk WHERE label = ?", values: [label] },
        [{ label, n: 1.5, b: bytes("x") }]);
      // Every window sees what the others wrote.
      const rows = await ok("plugin:sql|select", { db, query: "SELECT count(*) AS c FROM walk", values: [] });
      assert.equal(rows[0].c, LABELS.indexOf(label) + 1);
    });

    await t.test(`${label}: fs and resources within the scope, and the refusal outside it`, async () => {
      await ok("plugin:fs|write_text_file", { path: `walk-${label}.txt`, data: "hi 你好", options: { baseDir: 15 } }, null);
      await ok("plugin:fs|exists", { path: `walk-${label}.txt`, options: { baseDir: 15 } }, true);
      await ok("plugin:fs|read_file", { path: join(app.home.localDir, `walk-${label}.txt`) }, bytes("hi 你好"));
      const rid = await ok("plugin:fs|create", { path: `walk-${label}.json`, options: { baseDir: 14 } });
      await ok("plugin:fs|write", { rid, data: bytes("{}") }, 2);
      await ok("plugin:resources|close", { rid }, null);
      assert.equal(readFileSync(join(app.home.configDir, `walk-${label}.json`), "utf8"), "{}");
      await ok("plugin:fs|remove", { path: `walk-${label}.txt`, options: { baseDir: 15 } }, null);
      assert.deepEqual(await page.invoke("plugin:fs|read_file", { path: "/etc/passwd" }),
        { ok: false, value: "forbidden path: /etc/passwd" });
      assert.deepEqual(await page.invoke("plugin:fs|exists", { path: "../x", options: { baseDir: 14 } }),
        { ok: false, value: `forbidden path: ${app.home.configDir}/../x` });
    });

    await t.test(`${label}: the journal of waiting copies and the files beside it are out of reach`, async () => {
      const dir = app.home.localDir;
      const journal = join(dir, "clipboard-queue.journal");
      // The copies the walk made so far wait in it until they are stored; once
      // it is emptied nothing but a page could change it during this test.
      await waitFor("the journal emptied", () => existsSync(journal) && readFileSync(journal).length === 0);
      const before = readFileSync(journal);
      writeFileSync(`${journal}.1f2e3d.part`, "left over");
      writeFileSync(`${journal}.damaged-2026-01-02_03-04-05`, "kept aside");
      symlinkSync(journal, join(dir, `alias-${label}`));
      const ways = [
        [{ path: "clipboard-queue.journal", options: { baseDir: 15 } }, journal],
        [{ path: journal }, journal],
        [{ path: "images/../clipboard-queue.journal", options: { baseDir: 15 } }, `${dir}/images/../clipboard-queue.journal`],
        [{ path: `${dir}//./clipboard-queue.journal` }, `${dir}//./clipboard-queue.journal`],
        [{ path: `alias-${label}`, options: { baseDir: 15 } }, join(dir, `alias-${label}`)],
        [{ path: "clipboard-queue.journal.1f2e3d.part", options: { baseDir: 15 } }, `${journal}.1f2e3d.part`],
        [{ path: "clipboard-queue.journal.damaged-2026-01-02_03-04-05", options: { baseDir: 15 } }, `${journal}.damaged-2026-01-02_03-04-05`],
      ];
      for (const [where, shown] of ways) {
        const refused = { ok: false, value: `forbidden path: ${shown}` };
        const calls = [
          ["plugin:fs|read_file", where],
          ["plugin:fs|exists", where],
          ["plugin:fs|write_text_file", { ...where, data: "x", options: { ...where.options, append: true } }],
          ["plugin:fs|write_text_file", { ...where, data: "x" }],
          ["plugin:fs|create", where],
        ];
        // The link itself may go; what it names may not.
        if (!shown.includes("alias")) calls.push(["plugin:fs|remove", where]);
        for (const [key, args] of calls)
          assert.deepEqual(await page.invoke(key, args), refused, `${key} ${JSON.stringify(args)}`);
      }
      // Nor the folder that holds them, with all it holds.
      assert.deepEqual(await page.invoke("plugin:fs|remove", { path: "", options: { baseDir: 15, recursive: true } }),
        { ok: false, value: `forbidden path: ${dir}` });
      await ok("plugin:fs|remove", { path: `alias-${label}`, options: { baseDir: 15 } }, null);
      assert.deepEqual(readFileSync(journal), before);
      assert.equal(readFileSync(`${journal}.damaged-2026-01-02_03-04-05`, "utf8"), "kept aside");
    });

    await t.test(`${label}: log, app version`, async () => {
      await ok("plugin:log|log", { level: 3, message: `walk ${label}`, location: "services.test" }, null);
      await waitFor("the record in logs.log", async () => (await app.logs()).includes(`[INFO webview:services.test] walk ${label}`));
      await ok("plugin:app|version", {}, "0.0.3");
    });

    await t.test(`${label}: event listen, emit, unlisten`, async () => {
      const event = `walk-${label}`;
      const id = await page.record(event);
      assert.equal(typeof id, "number");
      await ok("plugin:event|emit", { event, payload: { from: label } }, null);
      const envelopes = await waitFor("the envelope", async () => {
        const got = await page.recorded(event);
        return got.length && got;
      });
      const { event: name, id: listener, payload } = envelopes[0];
      assert.deepEqual({ name, listener, payload }, { name: event, listener: id, payload: { from: label } });
      await ok("plugin:event|unlisten", { event, eventId: id }, null);
      await ok("plugin:event|listen", { event, target: { kind: "Any" }, handler: await openChannel(page, event) });
    });

    await t.test(`${label}: window commands on another window, closed and created again`, async () => {
      // Only the program's four windows may be made, and all four are open:
      // another one of them is the window to act on.
      const other = label === "about" ? "tags" : "about";
      const again = await page.invoke("plugin:webview|create_webview_window", { options: { label: other, url: ROUTES[other] } });
      assert.equal(again.ok, false, "a live label cannot be created twice");
      const labels = await ok("plugin:window|get_all_windows", {});
      assert.ok(labels.includes(label) && labels.includes(other), JSON.stringify(labels));
      for (const command of ["show", "set_focus", "minimize", "show", "maximize", "hide"])
        await ok(`plugin:window|${command}`, { label: other }, null);
      await ok("plugin:window|close", { label: other }, null);
      await waitFor("the label to be free", async () => !(await ok("plugin:window|get_all_windows", {})).includes(other));
      await ok("plugin:webview|create_webview_window", { options: { label: other, url: ROUTES[other], width: 500, height: 500, visible: true, decorations: false } }, null);
      pages[other] = await app.page(other);
    });

    await t.test(`${label}: shell open hands https and mailto to the default handler, nothing else`, async () => {
      await ok("plugin:shell|open", { path: `https://example.com/${label}` }, null);
      await ok("plugin:shell|open", { path: `mailto:${label}@example.com` }, null);
      const refused = await page.invoke("plugin:shell|open", { path: `file:///etc/${label}` });
      assert.equal(refused.ok, false);
      // A mail client may attach the file a mailto: address names.
      assert.deepEqual(await page.invoke("plugin:shell|open", { path: `mailto:${label}@example.com?attach=/etc/passwd` }), {
        ok: false,
        value: "shell open refused: a mailto: address may not ask for an attachment",
      });
      await waitFor("both addresses opened", () => {
        const lines = opener.opened();
        return lines.includes(`https://example.com/${label}`) && lines.includes(`mailto:${label}@example.com`);
      });
      assert.ok(!opener.opened().some((line) => line.startsWith("file:") || line.includes("attach")));
    });

    await t.test(`${label}: a system-wide shortcut pressed with xdotool`, async () => {
      const accelerator = SHORTCUTS[label];
      const handler = await openChannel(page, accelerator);
      await ok("plugin:global-shortcut|is_registered", { shortcut: accelerator }, false);
      await ok("plugin:global-shortcut|register", { shortcuts: [accelerator], handler }, null);
      await ok("plugin:global-shortcut|is_registered", { shortcut: accelerator.toLowerCase() }, true);
      await x("xdotool", "key", accelerator.toLowerCase().replace(/f(\d+)$/, "F$1"));
      const messages = await waitFor("press and release", async () => {
        const got = await channelMessages(page, accelerator);
        return got.length >= 2 && got;
      });
      assert.deepEqual(messages.map((m) => [m.shortcut, m.state]), [[accelerator, "Pressed"], [accelerator, "Released"]]);
      await ok("plugin:global-shortcut|unregister", { shortcuts: [accelerator] }, null);
      await ok("plugin:global-shortcut|is_registered", { shortcut: accelerator }, false);
    });

    await t.test(`${label}: clipboard writing, served to other programs`, async () => {
      await ok("plugin:clipboard-manager|write_text", { text: `walk ${label} ✓` }, null);
      assert.equal(await x("xclip", "-o", "-selection", "clipboard"), `walk ${label} ✓`);
      await ok("plugin:clipboard-manager|write_image", { image: { __bytes__: logo.toString("base64") } }, null);
      const targets = await x("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS");
      assert.match(targets, /image\/png/);
    });

    await t.test(`${label}: autostart on and off`, async () => {
      const entry = join(app.home.autostartDir, "quillmark.desktop");
      await ok("plugin:autostart|is_enabled", {}, false);
      await ok("plugin:autostart|enable", {}, null);
      await ok("plugin:autostart|is_enabled", {}, true);
      assert.match(readFileSync(entry, "utf8"), new RegExp(`\\nExec=${binary.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")} --flag1 --flag2\\n`));
      await ok("plugin:autostart|disable", {}, null);
      assert.equal(existsSync(entry), false);
    });

    await t.test(`${label}: process commands reach the service`, async () => {
      // A code of the wrong shape is answered without ending anything.
      assert.deepEqual(await page.invoke("plugin:process|exit", { code: "now" }), {
        ok: false,
        value: "invalid args `code` for command `exit`: expected an integer",
      });
    });
  }

  await t.test("exit from a page ends the program with its code", async () => {
    pages.about.invoke("plugin:process|exit", { code: 3 }).catch(() => {});
    const { code } = await app.exited;
    assert.equal(code, 3);
  });
});

test("a page takes no key that types text from other programs, and any combination with Ctrl, Alt or Super", { skip }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const handler = await openChannel(main, "keys");
  const register = (accelerator) => main.invoke("plugin:global-shortcut|register", { shortcuts: [accelerator], handler });
  const cases = [["a", "A"], ["Shift+A", "Shift+A"], ["Space", "SPACE"], ["Enter", "ENTER"], ["Left", "ARROWLEFT"], ["Shift+7", "Shift+7"]];
  for (const [accelerator, canonical] of cases) {
    assert.deepEqual(await register(accelerator), {
      ok: false,
      value: `shortcut ${canonical} is refused: a key that types or edits text needs Ctrl, Alt or Super`,
    }, accelerator);
    assert.deepEqual(await main.invoke("plugin:global-shortcut|is_registered", { shortcut: accelerator }), { ok: true, value: false });
  }
  // The history page's wake-up combination is untouched.
  assert.deepEqual(await main.invoke("plugin:global-shortcut|is_registered", { shortcut: "Super+C" }), { ok: true, value: true });

  assert.deepEqual(await register("ctrl+alt+k"), { ok: true, value: null });
  await x("xdotool", "key", "ctrl+alt+k");
  const messages = await waitFor("press and release", async () => {
    const got = await channelMessages(main, "keys");
    return got.length >= 2 && got;
  });
  assert.deepEqual(messages.map((m) => [m.shortcut, m.state]), [["Ctrl+Alt+K", "Pressed"], ["Ctrl+Alt+K", "Released"]]);
});

test("restart from a page starts the program anew with the same arguments", { skip }, async (t) => {
  const app = await startQuillmark({ args: ["--walk", "two words"] });
  let restarted;
  t.after(async () => {
    // The new process first: it holds sockets of the old one (the DevTools connections among them).
    if (restarted) {
      try {
        process.kill(restarted.pid, "SIGTERM");
      } catch {
        // already gone
      }
      await waitFor("the restarted program to end", () => !processesWithHome(app.home.root).length).catch(() => {});
    }
    await app.stop();
    app.home.remove();
  });
  const main = await app.page("main");
  const tags = await openWindow(main, app, "tags");
  tags.invoke("plugin:process|restart", {}).catch(() => {});
  const { code } = await app.exited;
  assert.equal(code, 0);
  restarted = await waitFor("the new process", () => processesWithHome(app.home.root).find((p) => p.pid !== app.proc.pid));
  assert.deepEqual(restarted.argv.slice(1), ["--walk", "two words"]);
});
