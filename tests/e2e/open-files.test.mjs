// Open files under a low limit in the real program: the program's limit on
// open files is lowered with prlimit to a little above what it holds, pages
// then open files and databases far past what they may hold, and a picture
// and a text copied afterwards must still be stored: the program keeps its
// descriptors for its own files. A low soft limit at start is raised, and a
// low hard one leaves the program's own pages working.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  encodePng, hammer, hasDisplay, setClipboardFile, setClipboardText, sleep, sql, startedFor, startQuillmark, waitFor,
} from "./harness.mjs";

const skip = !hasDisplay && "no X display";
const ROUTES = { settings: "/settings", tags: "/tags", about: "/about" };
const FILES_BOUND = "too many open files: a window may hold 64 at once; close one first";
const DATABASES_BOUND = "too many databases: a window may hold 16 at once; close one first";
// Names the answers a page gets; the reserve's refusal names its own counts.
const VERDICT = `(ok, value) => ok ? "granted"
  : /^too many open files: the program has \\d+ of its \\d+ descriptors open and keeps the last \\d+ for its own files; try again once some are closed$/.test(value)
    ? "reserve" : value`;
// The descriptors the program keeps for its own files under a soft limit: a
// quarter of it, from 32 to 256 (src/services/descriptor_reserve.h).
const reserveOf = (limit) => Math.min(256, Math.max(32, Math.floor(limit / 4)));

const descriptorsOf = (pid) => readdirSync(`/proc/${pid}/fd`).length;
// The soft and hard limits on open files of a process, "unlimited" as Infinity.
function openFileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  const [soft, hard] = line.slice("Max open files".length).trim().split(/\s+/).map((v) => (v === "unlimited" ? Infinity : Number(v)));
  return { soft, hard };
}

// The program with the windows `labels` open, its limit on open files then
// lowered so that `room` descriptors are left above the reserve it keeps.
async function startTightened(t, labels, room) {
  const { app, owners } = await startedFor(t);
  const main = await app.page("main");
  const pages = { main };
  for (const label of labels) {
    const created = await main.invoke("plugin:webview|create_webview_window", {
      options: { label, url: ROUTES[label], width: 500, height: 500, visible: true, decorations: false },
    });
    assert.deepEqual(created, { ok: true, value: null }, `create ${label}`);
    pages[label] = await app.page(label);
  }
  await sleep(1000);  // the pages' start-up files are closed again
  const pid = app.proc.pid;
  const held = descriptorsOf(pid);
  let limit = held + room;
  while (limit - held - reserveOf(limit) < room) limit++;
  execFileSync("prlimit", ["--pid", String(pid), `--nofile=${limit}:${limit}`]);
  t.diagnostic(`the program held ${held} descriptors; its limit is now ${limit}, keeping ${reserveOf(limit)}`);
  return { app, owners, main, pages, pid, limit };
}

const createCalls = (count) =>
  Array.from({ length: count }, (_, i) => ["plugin:fs|create", { path: `open-${i % 5}.txt`, options: { baseDir: 15 } }]);
const loadCalls = (label, count) =>
  Array.from({ length: count }, (_, i) => ["plugin:sql|load", { db: `sqlite:many-${label}-${i}.db` }]);

// A picture and a text copied now are both stored, the picture's file with
// them, and nothing the program opened failed for want of a descriptor.
async function expectCopiesStored(app, owners, main, name) {
  const png = join(app.home.root, `${name}.png`);
  const [width, height] = [29, 17];
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, name.length * 37)]);
  writeFileSync(png, encodePng(width, height, Buffer.concat(Array(height).fill(row))));
  owners.push(await setClipboardFile(png, "image/png"));
  const image = await waitFor("the copied picture stored", async () =>
    (await sql(main, "SELECT content, file_path FROM clipboard_items WHERE type = 'image'"))[0], { timeout: 30000 });
  assert.ok(existsSync(image.file_path), `the picture's file ${image.file_path}`);
  const text = `a text copied after ${name}`;
  owners.push(await setClipboardText(text));
  await waitFor("the copied text stored", async () =>
    (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content = ?", [text]))[0].n === 1, { timeout: 30000 });
  assert.doesNotMatch(await app.logs(), /Too many open files/);
  // The remote-debugging server still takes new connections.
  assert.ok((await app.targets()).length > 0);
}

test("a window's files past its bound are refused, and copies made afterwards are stored", { skip }, async (t) => {
  const { app, owners, main, pages } = await startTightened(t, ["about"], 144);
  // The page keeps the ids it was given, to close one afterwards.
  const keepingIds = `(ok, value) => { if (ok) (window.__rids = window.__rids || []).push(value); return (${VERDICT})(ok, value); }`;
  const tally = await hammer(pages.about, createCalls(1500), { parallel: 100, verdict: keepingIds });
  await expectCopiesStored(app, owners, main, "files");
  assert.deepEqual(tally, { granted: 64, [FILES_BOUND]: 1436 });
  // What is closed makes room again.
  const [rid] = await pages.about.evaluate("window.__rids");
  assert.deepEqual(await pages.about.invoke("plugin:resources|close", { rid }), { ok: true, value: null });
  assert.equal((await pages.about.invoke("plugin:fs|create", { path: "again.txt", options: { baseDir: 15 } })).ok, true);
});

test("a window's databases past its bound are refused, and copies made afterwards are stored", { skip }, async (t) => {
  const { app, owners, main, pages } = await startTightened(t, ["about"], 144);
  const tally = await hammer(pages.about, loadCalls("about", 600), { parallel: 100, verdict: VERDICT });
  await expectCopiesStored(app, owners, main, "databases");
  assert.deepEqual(tally, { granted: 16, [DATABASES_BOUND]: 584 });
  assert.deepEqual(await pages.about.invoke("plugin:sql|close", { db: "sqlite:many-about-0.db" }), { ok: true, value: true });
  assert.equal((await pages.about.invoke("plugin:sql|load", { db: "sqlite:again.db" })).ok, true);
});

test("windows together near the program's limit are refused its reserve, and copies made afterwards are stored", { skip }, async (t) => {
  const labels = ["settings", "tags", "about"];
  const { app, owners, main, pages, pid, limit } = await startTightened(t, labels, 64);
  // Every window at once, each far past its own bounds, files and databases together.
  const tallies = await Promise.all(labels.map((label) =>
    hammer(pages[label], [...createCalls(500), ...loadCalls(label, 100)], { parallel: 50, verdict: VERDICT })));
  await expectCopiesStored(app, owners, main, "windows");
  const total = {};
  for (const tally of tallies) for (const [name, count] of Object.entries(tally)) total[name] = (total[name] || 0) + count;
  t.diagnostic(`answers: ${JSON.stringify(total)}; descriptors open at the end: ${descriptorsOf(pid)} of ${limit}`);
  assert.deepEqual(Object.keys(total).filter((name) => !["granted", "reserve", FILES_BOUND, DATABASES_BOUND].includes(name)), [],
    JSON.stringify(total));
  assert.ok(total.reserve > 0, JSON.stringify(total));
  // Pages got about the 64 descriptors above the reserve, never the three windows' 240.
  assert.ok(total.granted >= 20 && total.granted <= 100, JSON.stringify(total));
  // The reserve is still free: no less of it than 200 of a reserve of 256.
  const free = limit - descriptorsOf(pid);
  assert.ok(free >= Math.floor((reserveOf(limit) * 200) / 256), `the reserve of ${reserveOf(limit)} is still free: ${free}`);
});

test("a window's first file and first database are opened even with less than the reserve left", { skip }, async (t) => {
  const { app, owners, main, pages, pid } = await startTightened(t, ["about"], 0);
  // Then lowered to 16 left: fewer than the reserve of any limit, more than the program's own need for a moment.
  const limit = descriptorsOf(pid) + 16;
  execFileSync("prlimit", ["--pid", String(pid), `--nofile=${limit}:${limit}`]);
  const verdict = async (key, args) => {
    const { ok, value } = await pages.about.invoke(key, args);
    return ok ? "granted" : /keeps the last 32 for its own files/.test(value) ? "reserve" : value;
  };
  const file = (name) => ["plugin:fs|create", { path: name, options: { baseDir: 15 } }];
  const load = (name) => ["plugin:sql|load", { db: `sqlite:${name}` }];
  const answers = [];
  for (const call of [file("first.txt"), file("second.txt"), load("first.db"), load("second.db")]) answers.push(await verdict(...call));
  assert.deepEqual(answers, ["granted", "reserve", "granted", "reserve"]);
  await expectCopiesStored(app, owners, main, "the first ones");
});

// A limit a machine may have, soft and hard, so the program cannot raise it.
for (const limit of [256, 300]) {
  test(`started under a limit of ${limit} open files, the program stores copies and opens its settings and about windows`, { skip }, async (t) => {
    const { app, owners } = await startedFor(t, { shell: `exec prlimit --nofile=${limit}:${limit} "$0" "$@"` });
    assert.deepEqual(openFileLimits(app.proc.pid), { soft: limit, hard: limit });
    // The history page mounts once it has loaded the history.
    const main = await app.page("main");
    await expectCopiesStored(app, owners, main, `a limit of ${limit}`);
    // Read from the file itself too: both copies are stored there, the picture's file beside it.
    const rows = JSON.parse(execFileSync("sqlite3", ["-json", "-readonly", join(app.home.configDir, "clipboard.db"),
      "SELECT type, content, file_path FROM clipboard_items ORDER BY id"]).toString());
    assert.deepEqual(rows.map((row) => row.type), ["image", "text"]);
    assert.equal(rows[1].content, `a text copied after a limit of ${limit}`);
    assert.ok(existsSync(rows[0].file_path), rows[0].file_path);
    // The tray's events open both windows, whose pages come up.
    for (const [event, label] of [["open-settings", "settings"], ["open-about", "about"]]) {
      await waitFor(`the window ${label} after ${event}`, async () => {
        await main.invoke("plugin:event|emit", { event, payload: "" });
        return waitFor(label, async () => {
          const windows = await main.invoke("plugin:window|get_all_windows", {});
          return windows.ok && windows.value.includes(label);
        }, { timeout: 1500 }).catch(() => false);
      });
      await app.page(label);
    }
    // Nothing the program's own pages asked for was refused.
    assert.doesNotMatch(await app.logs(), /too many open files/i);
  });
}

test("the program raises its soft limit on open files to the hard one as it starts", { skip }, async (t) => {
  // Started with the common soft limit of 1024 and the hard limit the tests have.
  const { hard } = openFileLimits(process.pid);
  const app = await startQuillmark({ shell: `exec prlimit --nofile=1024:${hard === Infinity ? "unlimited" : hard} "$0" "$@"` });
  t.after(async () => {
    await app.stop();
    app.home.remove();
  });
  await app.page("main");
  // The web engine raises it to 8192 at most by itself; the program goes on to the hard limit, within 65,536.
  assert.deepEqual(openFileLimits(app.proc.pid), { soft: Math.min(hard, 65536), hard });
});
