// The SQL service under a hostile page, in the real program: statements reach
// no file outside the configuration folder, hand out no native pointer, follow
// no link out of the folder, and hold nothing for long (a page that goes and
// exit stop them); and a damaged history is kept aside at start, a new one is
// begun, the user is told, and copies are recorded again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, statSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hasDisplay, makeHome, setClipboardText, startQuillmark, waitFor } from "./harness.mjs";

const skip = !hasDisplay && "no X display";
const DB = "sqlite:clipboard.db";
const ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

async function sql(page, command, query, values = [], db = DB) {
  return page.invoke(`plugin:sql|${command}`, { db, query, values });
}

// Sends a command from the page without waiting for its answer.
function fire(page, key, args) {
  return page.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    bridge.call(-7, ${JSON.stringify(key)}, ${JSON.stringify(JSON.stringify(args))});
    return true;
  })()`);
}

async function openAbout(main, app) {
  const created = await main.invoke("plugin:webview|create_webview_window", {
    options: { label: "about", url: "/about", width: 400, height: 300, visible: true, decorations: false },
  });
  assert.deepEqual(created, { ok: true, value: null });
  return app.page("about");
}

test("a page's statements reach no other file and hold the program for no longer than their limit", { skip }, async (t) => {
  const home = makeHome();
  const outside = join(home.root, "outside");
  mkdirSync(outside);
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  const main = await app.page("main");

  // Another program's database outside the folder, made with our own service and moved out.
  assert.equal((await main.invoke("plugin:sql|load", { db: "sqlite:secret.db" })).ok, true);
  assert.equal((await sql(main, "execute", "CREATE TABLE s (v); INSERT INTO s VALUES ('password')", [], "sqlite:secret.db")).ok, true);
  assert.equal((await main.invoke("plugin:sql|close", { db: "sqlite:secret.db" })).ok, true);
  const other = join(outside, "other.db");
  renameSync(join(home.configDir, "secret.db"), other);

  await t.test("ATTACH, VACUUM INTO and the tokenizer pointer are refused", async () => {
    const copy = join(outside, "copy.db");
    const cases = [
      [`ATTACH DATABASE '${other}' AS x`, "not authorized: ATTACH and VACUUM would open another database file"],
      [`ATTACH DATABASE '${join(outside, "new.db")}' AS x`, "not authorized: ATTACH and VACUUM would open another database file"],
      [`VACUUM INTO '${copy}'`, "not authorized: ATTACH and VACUUM would open another database file"],
      ["SELECT fts3_tokenizer('simple') AS p", "not authorized: fts3_tokenizer()"],
      ["SELECT fts3_tokenizer('simple', x'4141414141414141')", "not authorized: fts3_tokenizer()"],
      ["PRAGMA trusted_schema = ON", "not authorized: PRAGMA trusted_schema = ON"],
      // One call that repeats a character 2^31 times, out of the clock's sight.
      ["SELECT length(printf('%.*c', 2147483647, 'x'))", "not authorized: printf()"],
    ];
    for (const [query, error] of cases) {
      assert.deepEqual(await sql(main, "select", query), { ok: false, value: error }, query);
    }
    assert.equal(existsSync(copy), false);
    assert.equal(existsSync(join(outside, "new.db")), false);
    assert.deepEqual(readdirSync(outside), ["other.db"]);
  });

  await t.test("a link out of the folder is not opened", async () => {
    symlinkSync(other, join(home.configDir, "linked.db"));
    assert.deepEqual(await main.invoke("plugin:sql|load", { db: "sqlite:linked.db" }), {
      ok: false,
      value: "invalid database file name: linked.db (a file inside the configuration directory)",
    });
  });

  await t.test("a NUL in a query is refused and the next query is answered", async () => {
    assert.deepEqual(await sql(main, "select", "select 1\u0000"), { ok: false, value: "invalid query: a NUL character at byte 8" });
    assert.deepEqual(await sql(main, "execute", "\u0000"), { ok: false, value: "invalid query: a NUL character at byte 0" });
    assert.deepEqual(await sql(main, "select", "SELECT 2 AS two"), { ok: true, value: [{ two: 2 }] });
  });

  await t.test("an endless statement stops after 5 s and a copy made meanwhile is recorded", async () => {
    const started = Date.now();
    const pending = sql(main, "select", ENDLESS);
    await new Promise((r) => setTimeout(r, 500));
    const owner = await setClipboardText("copied while the statement ran");
    t.after(() => owner.kill());
    assert.deepEqual(await pending, { ok: false, value: "statement stopped: it ran longer than 5000 ms" });
    const took = Date.now() - started;
    assert.ok(took >= 4900 && took < 9000, `stopped after ${took} ms`);
    await waitFor("the copy in the history", async () => {
      const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", ["copied while the statement ran"]);
      return rows.ok && rows.value.length === 1;
    });
  });

  await t.test("a page that goes takes its statement with it", async () => {
    const about = await openAbout(main, app);
    assert.equal((await about.invoke("plugin:sql|load", { db: DB })).ok, true);
    await fire(about, "plugin:sql|select", { db: DB, query: ENDLESS, values: [] });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await main.invoke("plugin:window|close", { label: "about" })).ok, true);
    const started = Date.now();
    assert.deepEqual(await sql(main, "select", "SELECT 1 AS one"), { ok: true, value: [{ one: 1 }] });
    const took = Date.now() - started;
    assert.ok(took < 2500, `main waited ${took} ms`);
  });

  await t.test("exit does not wait on a busy connection", async () => {
    await fire(main, "plugin:sql|select", { db: DB, query: ENDLESS, values: [] });
    await new Promise((r) => setTimeout(r, 300));
    const started = Date.now();
    main.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    const { code } = await app.exited;
    const took = Date.now() - started;
    assert.equal(code, 0);
    assert.ok(took < 2500, `exit took ${took} ms`);
  });
});

// Each way the disk can leave the history damaged, made before a start.
const DAMAGES = [
  {
    name: "a garbage header",
    damage: async (path) => writeFileSync(path, Buffer.from("this is not a database ".repeat(400))),
    reason: "file is not a database",
  },
  {
    name: "a truncated file",
    // A history of the program's own, cut after its first page.
    damage: async (path, home) => {
      const first = await startQuillmark({ home });
      await first.page("main");
      await waitFor("the history file", () => existsSync(path) && statSync(path).size > 8192);
      await first.stop();
      truncateSync(path, 4096);
    },
    reason: "database disk image is malformed",
  },
  { name: "a folder in its place", damage: async (path) => mkdirSync(join(path, "inner"), { recursive: true }), reason: "not a regular file" },
];

for (const [index, { name, damage, reason }] of DAMAGES.entries()) {
  test(`a history damaged by ${name} is kept aside at start, a new one records, and the user is told once`, { skip }, async (t) => {
    const home = makeHome();
    mkdirSync(home.configDir, { recursive: true });
    const path = join(home.configDir, "clipboard.db");
    await damage(path, home);
    const before = statSync(path).isFile() ? readFileSync(path) : null;
    const app = await startQuillmark({ home });
    t.after(async () => {
      await app.stop();
      home.remove();
    });
    const main = await app.page("main");

    const kept = await waitFor("the kept file", () =>
      readdirSync(home.configDir).find((n) => /^clipboard\.db\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/.test(n)),
    );
    if (before) assert.deepEqual(readFileSync(join(home.configDir, kept)), before);
    else assert.ok(statSync(join(home.configDir, kept, "inner")).isDirectory());

    const toasts = (page) => page.evaluate("[...document.querySelectorAll('.n-message__content')].map((m) => m.textContent)");
    const shown = await waitFor("the toast", async () => {
      const texts = await toasts(main);
      return texts.length > 0 && texts;
    });
    assert.deepEqual(shown, [`剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：${join(home.configDir, kept)}`]);

    const copy = `recorded after ${name}`;
    const owner = await setClipboardText(copy);
    t.after(() => owner.kill());
    await waitFor("the copy in the new history", async () => {
      const rows = await sql(main, "select", "SELECT content FROM clipboard_items");
      return rows.ok && rows.value.some((r) => r.content === copy);
    });
    const record = `[ERROR quillmark::sql] damaged database ${path} (${reason}) kept as ${join(home.configDir, kept)}; ` +
      "a new database was started";
    assert.ok((await app.logs()).includes(record), await app.logs());
    if (index > 0) return;

    // Told once: the reloaded page opens the file again and finds nothing to tell.
    await main.evaluate("location.reload()").catch(() => {});
    const reloaded = await app.page("main");
    await waitFor("the list after the reload", () => reloaded.evaluate("!!document.querySelector('.clipboard-list')"));
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await toasts(reloaded), []);
    assert.equal(readdirSync(home.configDir).filter((n) => n.includes(".damaged-")).length, 1);
  });
}
