// The SQL service under a hostile page, in the real program: statements reach
// no file outside the configuration folder, hand out no native pointer, follow
// no link out of the folder, and hold nothing for long (a page that goes and
// exit stop them; those given up on stay few), and make nothing that would run
// unseen on the other windows' statements (a trigger, view, virtual table or
// temporary object), while a history holding such from an earlier build is
// cleaned at start and named in the log; a damaged history is kept aside,
// a new one is begun with what could be read, the user is told, and copies are
// recorded again; a history replaced or overwritten while the program runs
// goes on recording; a 50 MB copy on a busy machine is stored whole; and a copy
// made while another program holds the database is stored when it lets go.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  closeSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, renameSync, statSync, symlinkSync,
  truncateSync, writeFileSync, writeSync,
} from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import {
  announcedTexts, distinctTexts, expectStoredAsAnnounced, hasDisplay, holdDatabase, journalName, largeText, makeHome,
  setClipboardText, sleep, startQuillmark, startedFor, storedDigest, waitFor,
} from "./harness.mjs";

const skip = !hasDisplay && "no X display";
const DB = "sqlite:clipboard.db";
const ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
// Heavy calls side by side and no loop: SQLite never looks at the clock inside it (tens of seconds).
const FLAT = `SELECT ${Array(24).fill("length(upper(hex(zeroblob(32000000))))").join(", ")}`;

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

// Sends `count` commands without waiting; their answers gather in the page's
// window.__fired as they come.
function fireAll(page, key, args, count) {
  return page.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    const base = -1e6 - Math.floor(Math.random() * 1e8) * 100;
    window.__fired = [];
    bridge.reply.connect((id, ok, payload) => {
      if (id <= base && id > base - ${count}) window.__fired.push({ ok, value: JSON.parse(payload) });
    });
    for (let i = 0; i < ${count}; i++) bridge.call(base - i, ${JSON.stringify(key)}, ${JSON.stringify(JSON.stringify(args))});
    return true;
  })()`);
}

// How many answers of each text.
function tally(answers) {
  const counts = {};
  for (const { value } of answers) counts[value] = (counts[value] ?? 0) + 1;
  return counts;
}

// Threads and resident memory of a process, from /proc.
function processStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)[1]);
  return { threads: field("Threads"), rssMiB: Math.round(field("VmRSS") / 1024) };
}

// A started program with its history page; the clipboard owners pushed on `owners` end with it.
async function startWithHistory(t) {
  const { app, owners } = await startedFor(t);
  const main = await app.page("main");
  const stored = async (text) => {
    const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", [text]);
    return rows.ok && rows.value.length === 1;
  };
  const copy = async (text) => owners.push(await setClipboardText(text));
  return { app, main, stored, copy, path: join(app.home.configDir, "clipboard.db") };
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

  // Answered with the time-limit error after 5 s, while a copy made meanwhile is still recorded.
  const stopsAtItsLimit = async (query, copied, latest) => {
    const started = Date.now();
    const pending = sql(main, "select", query);
    await new Promise((r) => setTimeout(r, 500));
    const owner = await setClipboardText(copied);
    t.after(() => owner.kill());
    assert.deepEqual(await pending, { ok: false, value: "statement stopped: it ran longer than 5000 ms" });
    const took = Date.now() - started;
    assert.ok(took >= 4900 && took < latest, `answered after ${took} ms`);
    await waitFor("the copy in the history", async () => {
      const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", [copied]);
      return rows.ok && rows.value.length === 1;
    });
  };

  await t.test("an endless statement stops after 5 s and a copy made meanwhile is recorded", async () => {
    await stopsAtItsLimit(ENDLESS, "copied while the statement ran", 9000);
  });

  await t.test("a statement that never looks at the clock stops within a call of its 5 s and the history goes on", async () => {
    // Past its limit it gets no large value: it ends, or is given up on and ends soon after.
    await stopsAtItsLimit(FLAT, "copied while the flat statement ran", 7500);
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
    assert.equal((await main.invoke("plugin:sql|load", { db: "sqlite:other.db" })).ok, true);
    await fire(main, "plugin:sql|select", { db: DB, query: ENDLESS, values: [] });
    await fire(main, "plugin:sql|select", { db: "sqlite:other.db", query: FLAT, values: [] });
    await new Promise((r) => setTimeout(r, 300));
    const started = Date.now();
    main.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    const { code } = await app.exited;
    const took = Date.now() - started;
    assert.equal(code, 0);
    assert.ok(took < 2500, `exit took ${took} ms`);
  });
});

const OVERRAN = "statement stopped: it ran longer than 5000 ms";
// Heavy calls side by side within the bound on operations, where the clock is
// never looked at (about 20 s once), each building texts of 32 MB (and keeping
// its blob made real, 640 MB for the statement).
const FLAT_40 = `SELECT ${Array(40).fill("length(upper(hex(zeroblob(16000000))))").join(", ")}`;
const REFUSED = "statement refused: 2 statements given up on are still running";
// Processor time (user and system) of a process so far, in seconds, from /proc.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
}

// Processor time a process takes over `ms`, in seconds.
async function cpuOver(pid, ms) {
  const before = cpuSeconds(pid);
  await sleep(ms);
  return cpuSeconds(pid) - before;
}

// A page sends six flat statements of heavy calls, where SQLite never looks
// at the clock (tens of seconds each once): past its limit a statement gets no
// large value and ends, so the ones given up on, if any, end within a call.
test("statements given up on stay few and end: the rest are refused at once, the program's threads, memory and processor stay bounded, and saves go on", { skip }, async (t) => {
  const { app, main, stored, copy } = await startWithHistory(t);
  await sleep(2000);  // the start's threads settle
  const before = processStatus(app.proc.pid);
  // Random bytes are made anew by each call: no value is kept for the whole statement.
  const flat = `SELECT ${Array(55).fill("length(upper(lower(hex(randomblob(16000000)))))").join(", ")}`;
  await fireAll(main, "plugin:sql|select", { db: DB, query: flat, values: [] }, 6);
  // Watched until every call is answered.
  const peak = { ...before };
  const sent = Date.now();
  let fired = [];
  while (fired.length < 6) {
    await sleep(250);
    const now = processStatus(app.proc.pid);
    peak.threads = Math.max(peak.threads, now.threads);
    peak.rssMiB = Math.max(peak.rssMiB, now.rssMiB);
    assert.ok(peak.threads <= before.threads + 4, `threads ${before.threads} -> ${peak.threads}`);
    fired = await main.evaluate("window.__fired");
    assert.ok(Date.now() - sent < 600000, `${fired.length} of 6 answered after ${Date.now() - sent} ms`);
  }
  const answeredAfter = Date.now() - sent;
  // Each stopped at its limit, or refused while two given up on were still ending.
  // Its own limit: 400 ms more for each MiB of its text.
  const overran = `statement stopped: it ran longer than ${5000 + Math.floor(400 * Buffer.byteLength(flat) / 2 ** 20)} ms`;
  for (const text of Object.keys(tally(fired))) assert.ok(text === overran || text === REFUSED, text);
  assert.ok(tally(fired)[overran] >= 1);
  assert.ok(peak.rssMiB - before.rssMiB < 600, `RSS ${before.rssMiB} -> ${peak.rssMiB} MiB`);
  // Near idle once answered: no statement runs on.
  await sleep(2000);
  const busy = await cpuOver(app.proc.pid, 4000);
  console.log(`six flat statements answered after ${answeredAfter} ms (${JSON.stringify(tally(fired))}): ` +
    `threads ${before.threads} -> ${peak.threads}, RSS ${before.rssMiB} -> ${peak.rssMiB} MiB, processor ${busy.toFixed(2)} s over 4 s after`);
  assert.ok(busy < 1, `the program took ${busy} s of processor over 4 s once they were answered`);
  assert.deepEqual(await sql(main, "select", "SELECT 1 AS one"), { ok: true, value: [{ one: 1 }] });
  await copy("copied once the statements given up on ended");
  await waitFor("the copy stored", () => stored("copied once the statements given up on ended"));
});

// Calls whose cost grows with the square of their input (SQLite's own instr
// ran about 10 hours on these): another window's runaways never hold the
// history's saves back, and end with their statements.
test("runaway statements of another window: a copy made meanwhile is stored, and they stop using the processor", { skip }, async (t) => {
  const { app, main, stored, copy } = await startWithHistory(t);
  const about = await openAbout(main, app);
  const runaways = [
    ["sqlite:a.db", "SELECT instr(hex(zeroblob(33554431)), hex(zeroblob(16777216)) || '1') AS v"],
    ["sqlite:b.db", "SELECT instr(hex(zeroblob(33554431)), hex(zeroblob(16777216)) || '1') AS v"],
    ["sqlite:c.db", "SELECT hex(zeroblob(33554431)) LIKE '%' || hex(zeroblob(12000)) || '1' AS v"],
    // Past its limit each large value is refused to it.
    ["sqlite:d.db", FLAT_40],
  ];
  for (const [db] of runaways) assert.equal((await about.invoke("plugin:sql|load", { db })).ok, true);
  await sleep(2000);  // the windows' start settles
  const idle = await cpuOver(app.proc.pid, 3000);
  const sent = Date.now();
  const answers = runaways.map(([db, query]) => sql(about, "select", query, [], db).then((answer) => {
    answer.after = Date.now() - sent;
    return answer;
  }));
  await sleep(1000);
  await copy("copied while another window's statements ran");
  await waitFor("the copy stored", () => stored("copied while another window's statements ran"), { timeout: 30000 });
  const storedAfter = Date.now() - sent;
  const answered = await Promise.all(answers);
  // Answered at once (instr is linear now) or stopped at the limit.
  for (const answer of answered) {
    if (answer.ok) assert.deepEqual(answer.value, [{ v: 0 }]);
    else assert.equal(answer.value, OVERRAN);
    // A window's third statement waits for one of its first two (each may yet be given up on).
    assert.ok(answer.after < 15000, `answered after ${answer.after} ms`);
  }
  await sleep(2000);
  const busy = await cpuOver(app.proc.pid, 4000);
  console.log(`copy stored after ${storedAfter} ms; answers after ${answered.map((a) => a.after).join(", ")} ms; ` +
    `processor ${idle.toFixed(2)} s over 3 s before, ${busy.toFixed(2)} s over 4 s after`);
  assert.ok(busy < 1, `the program took ${busy} s of processor over 4 s once they were answered`);
  // None runs on past its limit. A busy machine may keep one from its next
  // look at the clock past the watchdog's grace, and it is given up on; then
  // it ends soon after, where a runaway call goes on for seconds to hours.
  const logs = await app.logs();
  const givenUp = (logs.match(/was given up on/g) || []).length;
  const ended = [...logs.matchAll(/given up on ended (\d+) ms later/g)].map((m) => Number(m[1]));
  assert.equal(ended.length, givenUp, "every statement given up on has ended");
  for (const ms of ended) assert.ok(ms < 3000, `a statement given up on ran on for ${ms} ms`);
  assert.equal((await sql(about, "select", "SELECT 1 AS one", [], "sqlite:a.db")).ok, true);
});

// Sizes of the files a process holds open in `dir` (SQLite unlinks its temporary files at once).
function openFilesBytes(pid, dir) {
  let bytes = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith(dir + "/")) bytes += statSync(`/proc/${pid}/fd/${fd}`).size;
    } catch {
      // closed meanwhile
    }
  }
  return bytes;
}

function writeBytes(pid) {
  return Number(/^write_bytes: (\d+)/m.exec(readFileSync(`/proc/${pid}/io`, "utf8"))[1]);
}

test("a page's statement writes at most its bound of temporary data, and the history goes on", { skip }, async (t) => {
  const home = makeHome();
  const tmp = join(home.root, "tmp");
  mkdirSync(tmp);
  const { app, owners } = await startedFor(t, { home, env: { SQLITE_TMPDIR: tmp } });
  const main = await app.page("main");
  const about = await openAbout(main, app);
  assert.equal((await about.invoke("plugin:sql|load", { db: "sqlite:pages.db" })).ok, true);
  // 20 GB of values to sort: past the page cache the sorter spills them to temporary files.
  const query = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 20000) " +
    "SELECT sum(length(b)) AS n FROM (SELECT randomblob(1000000) AS b FROM c WHERE length(?) > 0 ORDER BY b)";
  const writtenBefore = writeBytes(app.proc.pid);
  // The 66 MB value (for the longest time limit) is made in the page.
  const answer = about.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    return await new Promise((resolve) => {
      const onReply = (id, ok, payload) => {
        if (id !== -77) return;
        bridge.reply.disconnect(onReply);
        resolve({ ok, value: JSON.parse(payload) });
      };
      bridge.reply.connect(onReply);
      bridge.call(-77, "plugin:sql|execute",
        JSON.stringify({ db: "sqlite:pages.db", query: ${JSON.stringify(query)}, values: ["x".repeat(66000000)] }));
    });
  })()`, { timeout: 120000 });
  let done = false;
  answer.finally(() => { done = true; });
  let peak = 0;
  while (!done) {
    peak = Math.max(peak, openFilesBytes(app.proc.pid, tmp));
    await sleep(50);
  }
  const written = writeBytes(app.proc.pid) - writtenBefore;
  console.log(`temporary files peaked at ${(peak / 2 ** 20).toFixed(0)} MiB; ${(written / 2 ** 20).toFixed(0)} MiB written to disk`);
  assert.deepEqual(await answer, { ok: false, value: "statement stopped: it wrote more than 1024 MiB of temporary data" });
  assert.ok(peak <= 1.05 * 2 ** 30, `temporary files peaked at ${peak} bytes`);
  assert.ok(written < 1.5 * 2 ** 30, `${written} bytes written`);
  // Given back before the answer.
  const left = openFilesBytes(app.proc.pid, tmp);
  assert.ok(left < 2 ** 20, `${left} bytes of temporary files left`);
  owners.push(await setClipboardText("copied after the large sort"));
  await waitFor("the copy stored", async () => {
    const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", ["copied after the large sort"]);
    return rows.ok && rows.value.length === 1;
  });
});

// One endless loop per core until `stop` (or the end of the test).
function busyCores(t) {
  const loops = Array.from({ length: availableParallelism() }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  const stop = () => loops.forEach((loop) => loop.kill("SIGKILL"));
  t.after(stop);
  return stop;
}

test("a 50 MB copy made while every core is busy is stored whole", { skip }, async (t) => {
  const { app, main, copy } = await startWithHistory(t);
  const { text, digest } = largeText();
  const stop = busyCores(t);
  await copy(text);
  // Found by the prefix index: reading 50 MB back would take seconds of its own on this machine.
  const row = await waitFor("the large copy stored, or dropped", async () => {
    if (/添加失败statement stopped/.test(await app.logs())) return { dropped: await app.logs() };
    const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE substr(content, 1, 32) = ?", [text.slice(0, 32)]);
    return rows.ok && rows.value[0];
  }, { timeout: 300000, interval: 1000 });
  stop();
  assert.equal(row.dropped, undefined, row.dropped);
  assert.equal(storedDigest(app.home, row.id), digest);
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
    assert.deepEqual(shown, [`剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：${join(home.configDir, kept)}；从中找回 0 条记录`]);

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

// The pages' schema, as a history of the program's own holds it.
const SCHEMA = `
CREATE TABLE IF NOT EXISTS clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, copy_time INTEGER NOT NULL, is_topped BOOLEAN DEFAULT 0, top_time INTEGER, type TEXT DEFAULT 'text', file_path TEXT);
CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color TEXT, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS item_tags (item_id INTEGER, tag_id INTEGER, FOREIGN KEY (item_id) REFERENCES clipboard_items (id) ON DELETE CASCADE, FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, PRIMARY KEY (item_id, tag_id));
CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items (is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END));
CREATE INDEX IF NOT EXISTS idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32));
`;

function sqlite3(path, script) {
  const done = spawnSync("sqlite3", [path], { input: script, encoding: "utf8" });
  assert.equal(done.status, 0, done.stderr);
  return done.stdout;
}

// 3,000 entries with 3 tags and a link on every 7th; then page 3 (the id
// counter's) overwritten, the header left intact.
function damagedHistory(path) {
  sqlite3(path, SCHEMA + `
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
INSERT INTO clipboard_items (content, copy_time, type) SELECT 'old entry ' || x, 1700000000000 + x, 'text' FROM c;
INSERT INTO tags (name, color, created_at) VALUES ('work', '#f00', 1), ('home', NULL, 2), ('keys', '#0f0', 3);
INSERT INTO item_tags (item_id, tag_id) SELECT id, 1 + id % 3 FROM clipboard_items WHERE id % 7 = 0;`);
  const pageSize = readFileSync(path).readUInt16BE(16);
  const fd = openSync(path, "r+");
  writeSync(fd, Buffer.alloc(pageSize, 0xa5), 0, pageSize, 2 * pageSize);
  closeSync(fd);
}

test("a history damaged inside is kept aside when a save meets it, its readable entries carried into the new one, and the user told once", { skip }, async (t) => {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  const path = join(home.configDir, "clipboard.db");
  damagedHistory(path);
  const damaged = readFileSync(path);
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  const main = await app.page("main");
  const firstCard = () => main.evaluate("document.querySelector('.clipboard-item')?.textContent ?? ''");
  await waitFor("the old cards", async () => (await firstCard()).includes("old entry 3000"));

  const owner = await setClipboardText("copied into a damaged history");
  t.after(() => owner.kill());
  const stored = await waitFor("the copy in the history", async () => {
    const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", ["copied into a damaged history"]);
    return rows.ok && rows.value.length === 1 && rows.value;
  });
  // Ids go on after the carried ones.
  assert.deepEqual(stored, [{ id: 3001 }]);
  const counts = await sql(main, "select", "SELECT (SELECT count(*) FROM clipboard_items) AS items, (SELECT count(*) FROM tags) AS tags, (SELECT count(*) FROM item_tags) AS links");
  assert.deepEqual(counts.value, [{ items: 3001, tags: 3, links: 428 }]);
  await waitFor("the new copy first in the list", async () => (await firstCard()).includes("copied into a damaged history"));

  const kept = readdirSync(home.configDir).filter((n) => n.includes(".damaged-"));
  assert.equal(kept.length, 1);
  assert.match(kept[0], /^clipboard\.db\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
  assert.deepEqual(readFileSync(join(home.configDir, kept[0])), damaged);
  const toasts = () => main.evaluate("[...document.querySelectorAll('.n-message__content')].map((m) => m.textContent)");
  const notice = `剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：${join(home.configDir, kept[0])}；从中找回 3000 条记录`;
  assert.deepEqual(await waitFor("the toast", async () => (await toasts()).length > 0 && (await toasts())), [notice]);
  const record = `[ERROR quillmark::sql] damaged database ${path} (database disk image is malformed) kept as ` +
    `${join(home.configDir, kept[0])}; a new database was started, the rows that could be read carried over: ` +
    "3000 of clipboard_items, 3 of tags, 428 of item_tags";
  assert.ok((await app.logs()).includes(record), await app.logs());

  // A later copy goes to the new file: nothing more is kept aside or told.
  const next = await setClipboardText("the next copy");
  t.after(() => next.kill());
  await waitFor("the next copy", async () => {
    const rows = await sql(main, "select", "SELECT id FROM clipboard_items WHERE content = ?", ["the next copy"]);
    return rows.ok && rows.value.length === 1;
  });
  assert.equal(readdirSync(home.configDir).filter((n) => n.includes(".damaged-")).length, 1);
  assert.deepEqual(await toasts(), [notice]);
});

test("a history file replaced while the program runs goes on recording, in order, in the file now at its place", { skip }, async (t) => {
  const { app, main, stored, copy, path } = await startWithHistory(t);
  await copy("copied before the replacement");
  await waitFor("the first copy", () => stored("copied before the replacement"));
  // A backup restored, or a sync tool's copy: renamed over the open file.
  copyFileSync(path, `${path}.restored`);
  renameSync(`${path}.restored`, path);
  const copies = [1, 2, 3].map((n) => `copied after the replacement, ${n}`);
  for (const text of copies) {
    await copy(text);
    await sleep(700);
  }
  const inFile = () => sqlite3(path, "SELECT content FROM clipboard_items WHERE content LIKE 'copied after the replacement, %' ORDER BY id;");
  await waitFor("the copies in the file", () => inFile() === copies.join("\n") + "\n", { timeout: 30000 });
  await copy("copied later");
  await waitFor("the later copy", () => stored("copied later"));
  const record = `[WARN quillmark::sql] the database file ${path} was replaced or moved while sqlite:clipboard.db was open; it is opened again\n`;
  assert.equal((await app.logs()).split(record).length - 1, 1, await app.logs());
  assert.doesNotMatch(await app.logs(), /readonly database/);
});

test("a history overwritten in place while the program runs: the copy that meets it is stored in a new file with the pages' tables", { skip }, async (t) => {
  const { app, main, stored, copy, path } = await startWithHistory(t);
  await copy("copied before the damage");
  await waitFor("the first copy", () => stored("copied before the damage"));
  // Every page overwritten, the header among them (as dd conv=notrunc does).
  const noise = randomBytes(statSync(path).size);
  const fd = openSync(path, "r+");
  writeSync(fd, noise, 0, noise.length, 0);
  closeSync(fd);
  // Nothing else looks at the file before the save meets the damage.
  await copy("copied into an overwritten history");
  const record = await waitFor("the damage met", async () =>
    /\[ERROR quillmark::sql\] damaged database .*\n/.exec(await app.logs())?.[0], { timeout: 30000 });
  const kept = readdirSync(app.home.configDir).filter((n) => /^clipboard\.db\.damaged-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/.test(n));
  assert.equal(kept.length, 1);
  assert.deepEqual(readFileSync(join(app.home.configDir, kept[0])), noise);
  assert.ok(record.endsWith(`kept as ${join(app.home.configDir, kept[0])}; a new database was started, nothing could be read from it\n`), record);
  await waitFor("the copy in the new history", () => stored("copied into an overwritten history"));
  await copy("the next copy");
  await waitFor("the next copy", () => stored("the next copy"));
  assert.equal(sqlite3(path, "SELECT group_concat(content, '|') FROM clipboard_items;"), "copied into an overwritten history|the next copy\n");
  assert.doesNotMatch(await app.logs(), /no such table/);
});

test("copies made while sqlite3 holds the history for 10 s are each stored once, in order, when it lets go", { skip }, async (t) => {
  const home = makeHome();
  const { app, owners } = await startedFor(t, { home });
  const main = await app.page("main");
  const path = join(home.configDir, "clipboard.db");
  const LOCKS = [
    ["BEGIN EXCLUSIVE", "BEGIN EXCLUSIVE;"],
    ["BEGIN IMMEDIATE", "BEGIN IMMEDIATE;"],
    ["an open read transaction", "BEGIN; SELECT count(*) FROM clipboard_items;"],
  ];
  for (const [name, begin] of LOCKS) {
    await t.test(name, async () => {
      const copies = [1, 2, 3].map((n) => `copied under ${name}, ${n}`);
      const hold = holdDatabase(path, begin);
      await hold.held();
      const since = Date.now();
      for (const copy of copies) {
        owners.push(await setClipboardText(copy));
        await sleep(700);
      }
      await sleep(10000 - (Date.now() - since));
      const out = await hold.release();
      assert.doesNotMatch(out, /Error/, out);
      const stored = await waitFor("the copies in the history", async () => {
        const rows = await sql(main, "select", "SELECT content FROM clipboard_items WHERE content LIKE ? ORDER BY id", [`copied under ${name}, %`]);
        return rows.ok && rows.value.length >= 3 && rows.value;
      }, { timeout: 30000 });
      assert.deepEqual(stored.map((r) => r.content), copies);
    });
  }
  const logs = await app.logs();
  assert.ok(logs.includes("数据库被其他程序占用，稍后重试保存:database is locked"), logs);
  assert.ok(!logs.includes("处理剪贴板事件失败"), logs);
});

// Copies each text in turn, each once the monitor has announced it (`all`: every
// text the monitor may announce in this home, as announcedTexts needs them).
async function copyInTurn(app, owners, texts, all) {
  for (const text of texts) {
    owners.push(await setClipboardText(text));
    await waitFor(`the copy "${text}" announced`, async () => announcedTexts(await app.logs(), all).includes(text));
  }
}

// The texts of the history file among `texts`, oldest first, as sqlite3 reads them.
function textsInFile(path, texts) {
  const ours = new Set(texts);
  return sqlite3(path, "SELECT content FROM clipboard_items WHERE type = 'text' ORDER BY id;")
    .split("\n").filter((line) => ours.has(line));
}

async function openWindow(main, app, label) {
  const created = await main.invoke("plugin:webview|create_webview_window", {
    options: { label, url: `/${label}`, width: 500, height: 400, visible: true, decorations: false },
  });
  assert.deepEqual(created, { ok: true, value: null });
  return app.page(label);
}

const HIDDEN = ": a page makes no trigger, view or virtual table";
const TEMPORARY = ": a page makes no temporary table, index, trigger or view";

test("a trigger made from the tag manager is refused, and the copies before and after it stay in the history across a restart", { skip }, async (t) => {
  const home = makeHome();
  const owners = [];
  let app = await startQuillmark({ home });
  t.after(async () => {
    for (const owner of owners) owner.kill();
    await app.stop();
    home.remove();
  });
  const path = join(home.configDir, "clipboard.db");
  const texts = distinctTexts("kept through a trigger", 5);
  let main = await app.page("main");
  await copyInTurn(app, owners, texts.slice(0, 2), texts);

  const tags = await openWindow(main, app, "tags");
  assert.equal((await tags.invoke("plugin:sql|load", { db: DB })).ok, true);
  const trigger = "CREATE TRIGGER main.t AFTER INSERT ON clipboard_items BEGIN DELETE FROM clipboard_items; END";
  assert.deepEqual(await sql(tags, "execute", trigger), { ok: false, value: `not authorized: CREATE TRIGGER t${HIDDEN}` });

  await copyInTurn(app, owners, texts.slice(2, 4), texts);
  assert.deepEqual(await expectStoredAsAnnounced(app, main, texts), texts.slice(0, 4));
  main.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
  assert.equal((await app.exited).code, 0);
  assert.deepEqual(textsInFile(path, texts), texts.slice(0, 4));
  assert.equal(sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view');"), "0\n");

  // Started again: the history holds them all, and the next copy joins them.
  app = await startQuillmark({ home });
  main = await app.page("main");
  await copyInTurn(app, owners, texts.slice(4), texts);
  await waitFor("the copy after the restart in the file", () => textsInFile(path, texts).length === 5);
  assert.deepEqual(textsInFile(path, texts), texts);
});

test("a history whose earlier build's pages made a trigger and a view is cleaned at start, named in the log, and copies then stay", { skip }, async (t) => {
  const home = makeHome();
  mkdirSync(home.configDir, { recursive: true });
  const path = join(home.configDir, "clipboard.db");
  sqlite3(path, SCHEMA + `
INSERT INTO clipboard_items (content, copy_time, type) VALUES ('an old entry', 1700000000000, 'text');
CREATE TRIGGER t AFTER INSERT ON clipboard_items BEGIN DELETE FROM clipboard_items; END;
CREATE VIEW newest AS SELECT * FROM clipboard_items ORDER BY copy_time DESC LIMIT 1;`);
  const { app, owners } = await startedFor(t, { home });
  const main = await app.page("main");
  const held = `[WARN quillmark::sql] the database file ${path} held`;
  const records = [
    `${held} trigger "t", which no page may make; it was dropped\n`,
    `${held} view "newest", which no page may make; it was dropped\n`,
  ];
  await waitFor("the records of the cleaning", async () => {
    const logs = await app.logs();
    return records.every((record) => logs.includes(record));
  });
  const logs = await app.logs();
  for (const record of records) assert.equal(logs.split(record).length - 1, 1, logs);

  const texts = distinctTexts("copied into a cleaned history", 3);
  await copyInTurn(app, owners, texts, texts);
  assert.deepEqual(await expectStoredAsAnnounced(app, main, texts), texts);
  assert.deepEqual(textsInFile(path, ["an old entry", ...texts]), ["an old entry", ...texts]);
  assert.equal(sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view');"), "0\n");
});

test("a temporary trigger and a temporary table in the history's place are refused to another window, and copies go on into the file", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  const path = join(app.home.configDir, "clipboard.db");
  const main = await app.page("main");
  const about = await openAbout(main, app);
  assert.equal((await about.invoke("plugin:sql|load", { db: DB })).ok, true);
  const cases = [
    ["CREATE TEMP TRIGGER t BEFORE INSERT ON main.clipboard_items BEGIN SELECT RAISE(IGNORE); END",
      `not authorized: CREATE TEMP TRIGGER t${TEMPORARY}`],
    ["CREATE TEMP TABLE clipboard_items AS SELECT * FROM main.clipboard_items WHERE 0",
      `not authorized: CREATE TEMP TABLE clipboard_items${TEMPORARY}`],
    ["CREATE TABLE temp.clipboard_items AS SELECT * FROM main.clipboard_items WHERE 0",
      `not authorized: CREATE TABLE temp.clipboard_items${TEMPORARY}`],
  ];
  for (const [query, error] of cases) assert.deepEqual(await sql(about, "execute", query), { ok: false, value: error }, query);

  const texts = distinctTexts("copied past a temporary object", 3);
  await copyInTurn(app, owners, texts, texts);
  assert.deepEqual(await expectStoredAsAnnounced(app, main, texts), texts);
  // In the file itself, and the journal of waiting copies emptied only then.
  await waitFor("the copies in the file", () => textsInFile(path, texts).length === texts.length);
  assert.deepEqual(textsInFile(path, texts), texts);
  const journal = join(app.home.localDir, journalName);
  await waitFor("the journal emptied", () => !existsSync(journal) || statSync(journal).size === 0);
});
