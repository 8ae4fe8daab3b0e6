// Recording never stops: every copy the monitor announces reaches the history,
// once and in order, whatever happens to the history file, its lock, the disk
// or the program meanwhile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  announcedTexts,
  assertRecordingGoesOn,
  distinctTexts,
  expectStoredAsAnnounced,
  hasDisplay,
  holdDatabase,
  journalName,
  makeHome,
  pngFile,
  setClipboardFile,
  setClipboardText,
  sleep,
  sql,
  startQuillmark,
  waitFor,
} from "./harness.mjs";

const skip = !hasDisplay && "no X display";

const announced = async (app, texts) => announcedTexts(await app.logs(), texts);

function cleanup(t, state) {
  t.after(async () => {
    for (const owner of state.owners) owner.kill();
    await state.app?.stop();
    await state.hold?.release().catch(() => {});
    state.disk?.remove();
    state.home.remove();
  });
}

test("a history that sqlite3 holds while the program starts is waited for, and the copies made meanwhile are stored", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  const path = join(state.home.configDir, "clipboard.db");
  mkdirSync(state.home.configDir, { recursive: true, mode: 0o700 });
  execFileSync("sqlite3", [path, "PRAGMA user_version = 0; CREATE TABLE t(x); DROP TABLE t;"]);
  state.hold = holdDatabase(path, "BEGIN EXCLUSIVE;");
  await state.hold.held();
  const since = Date.now();
  state.app = await startQuillmark({ home: state.home });
  const texts = distinctTexts("held at start", 3);
  state.owners.push(await setClipboardText(texts[0]));
  await waitFor("the copy made under the lock announced", async () => (await announced(state.app, texts)).length === 1);
  await sleep(12000 - (Date.now() - since));
  const out = await state.hold.release();
  state.hold = null;
  assert.doesNotMatch(out, /Error/, out);
  for (const text of texts.slice(1)) {
    state.owners.push(await setClipboardText(text));
    await sleep(700);
  }
  const main = await state.app.page("main");
  assert.deepEqual(await expectStoredAsAnnounced(state.app, main, texts), texts);
  await assertRecordingGoesOn(main, state.owners, "after the lock at start");
  const logs = await state.app.logs();
  assert.equal(logs.split("数据库被其他程序占用，稍后重试保存:database is locked").length - 1, 1, logs);
  assert.ok(!logs.includes("初始化失败"), logs);
  assert.ok(!logs.includes("数据库加载失败"), logs);
});

test("copies waiting on a lock when the program is told to end are stored at its next start, before anything new", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  state.app = await startQuillmark({ home: state.home });
  let main = await state.app.page("main");
  await waitFor("the page listening", async () => (await state.app.logs()).includes("剪贴板监听服务已启动"));
  const path = join(state.home.configDir, "clipboard.db");
  state.hold = holdDatabase(path, "BEGIN EXCLUSIVE;");
  await state.hold.held();
  const texts = distinctTexts("waiting at exit", 3);
  for (const text of texts) {
    state.owners.push(await setClipboardText(text));
    await sleep(400);
  }
  await waitFor("the three announced", async () => (await announced(state.app, texts)).length === 3);
  const firstRun = state.app;
  firstRun.proc.kill("SIGTERM");
  const { code, signal } = await firstRun.exited;
  assert.ok(code === 0 || signal === "SIGTERM", `ended with ${code} ${signal}`);
  await state.hold.release();
  state.hold = null;
  const firstLogs = await firstRun.logs();

  // The last text is still on the clipboard: the next start takes it as its
  // starting point, and stores it all the same, as it was announced.
  state.app = await startQuillmark({ home: state.home });
  main = await state.app.page("main");
  const stored = await waitFor("the three stored", async () => {
    const rows = (await sql(main, "SELECT content FROM clipboard_items ORDER BY id")).map((row) => row.content);
    return rows.length >= 3 && rows;
  }, { timeout: 30000 });
  assert.deepEqual(stored, texts);
  assert.ok(firstLogs.includes("text changed"), firstLogs);
  assert.match(await state.app.logs(), /3 changes announced before the last end wait to be stored/);
  await assertRecordingGoesOn(main, state.owners, "after the restart");
});

// A small file system under the configuration folder (root mounts it).
function smallDisk(mountPoint, size = "6m") {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0700`, "tmpfs", mountPoint], { stdio: "ignore" });
  } catch {
    return null;
  }
  const filler = join(mountPoint, "filler");
  return {
    fill() {
      for (let chunk = 1 << 20; chunk >= 512; chunk >>= 1) {
        const buffer = Buffer.alloc(chunk, 0x5a);
        for (;;) {
          try {
            writeFileSync(filler, buffer, { flag: "a" });
          } catch {
            break;
          }
        }
      }
    },
    empty() {
      unlinkSync(filler);
    },
    remove() {
      try { execFileSync("umount", ["-l", mountPoint], { stdio: "ignore" }); } catch { /* already gone */ }
    },
  };
}

test("copies made while the disk is full wait, the user is told once, and they are stored in order once there is room", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  state.disk = smallDisk(state.home.env.XDG_CONFIG_HOME);
  if (!state.disk) {
    t.skip("cannot mount a file system here (needs root)");
    return;
  }
  state.app = await startQuillmark({ home: state.home });
  const main = await state.app.page("main");
  await waitFor("the page listening", async () => (await state.app.logs()).includes("剪贴板监听服务已启动"));
  await assertRecordingGoesOn(main, state.owners, "before the disk fills");
  state.disk.fill();
  // Large enough that each needs new pages of the file.
  const texts = distinctTexts("on a full disk", 6, 40000);
  const copied = ["before the disk fills", ...texts, "after the disk has room again"];
  for (const text of texts) {
    state.owners.push(await setClipboardText(text));
    await sleep(500);
  }
  await waitFor("the wait for space told", async () =>
    (await state.app.logs()).includes("磁盘空间不足，剪贴板内容等待空间后保存:"), { timeout: 30000 });
  const toast = await waitFor("the notice shown", () =>
    main.evaluate(`[...document.querySelectorAll('.n-message')].map((m) => m.textContent).join('|')`)
      .then((text) => text.includes("磁盘空间不足") && text), { timeout: 15000 });
  assert.equal(toast.split("磁盘空间不足").length - 1, 1, toast);
  await sleep(3000);
  state.disk.empty();
  await assertRecordingGoesOn(main, state.owners, copied.at(-1));
  assert.deepEqual(await expectStoredAsAnnounced(state.app, main, copied), copied);
  const logs = await state.app.logs();
  assert.equal(logs.split("磁盘空间不足，剪贴板内容等待空间后保存:").length - 1, 1, logs);
  assert.ok(!logs.includes("处理剪贴板事件失败"), logs);
});

test("copies waiting in the journal survive its file removed, replaced and one record damaged, through kill -9: only the damaged one is lost", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  state.app = await startQuillmark({ home: state.home });
  let main = await state.app.page("main");
  await waitFor("the page listening", async () => (await state.app.logs()).includes("剪贴板监听服务已启动"));
  state.hold = holdDatabase(join(state.home.configDir, "clipboard.db"), "BEGIN EXCLUSIVE;");
  await state.hold.held();
  const journal = join(state.home.localDir, journalName);
  const texts = distinctTexts("journal touched", 5);
  const copy = async (count) => {
    state.owners.push(await setClipboardText(texts[count - 1]));
    await waitFor(`copy ${count} announced`, async () => (await announced(state.app, texts)).length === count);
    await waitFor(`copy ${count} in a journal file`, () => existsSync(journal) && readFileSync(journal).includes(texts[count - 1]));
  };
  await copy(1);
  unlinkSync(journal);
  await copy(2);
  // Another program puts its own file in its place, as an editor saves.
  writeFileSync(`${journal}.mine`, "not the journal");
  renameSync(`${journal}.mine`, journal);
  for (const count of [3, 4, 5]) await copy(count);
  state.app.proc.kill("SIGKILL");
  await state.app.exited;
  await state.hold.release();
  state.hold = null;
  const firstLogs = await state.app.logs();
  assert.equal(firstLogs.split("was removed or replaced: the").length - 1, 2, firstLogs);
  // One byte of the 4th copy's text changed on disk.
  const bytes = readFileSync(journal);
  const at = bytes.indexOf(texts[3]);
  assert.ok(at > 0);
  bytes[at + 2] ^= 0x01;
  writeFileSync(journal, bytes);

  state.app = await startQuillmark({ home: state.home });
  main = await state.app.page("main");
  const kept = texts.filter((_, i) => i !== 3);
  await waitFor("the four intact copies stored", async () =>
    (await sql(main, "SELECT count(*) AS n FROM clipboard_items WHERE content LIKE 'journal touched%'"))[0].n >= 4, { timeout: 30000 });
  await sleep(2000);
  const stored = (await sql(main, "SELECT content FROM clipboard_items WHERE content LIKE 'journal touched%' ORDER BY id")).map((r) => r.content);
  assert.deepEqual(stored, kept);
  const aside = readdirSync(state.home.localDir).filter((name) => name.startsWith(`${journalName}.damaged-`));
  assert.equal(aside.length, 1, readdirSync(state.home.localDir).join(", "));
  assert.ok(readFileSync(join(state.home.localDir, aside[0])).includes(texts[3].slice(3)));
  assert.match(await state.app.logs(), new RegExp(`hold no whole record \\(damaged\\) and are kept in .*${aside[0]}`));
  await assertRecordingGoesOn(main, state.owners, "after the journal was touched");
});

test("copies that a full local data folder kept in memory are written at SIGTERM and stored at the next start", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  mkdirSync(state.home.localDir, { recursive: true, mode: 0o700 });
  state.disk = smallDisk(state.home.localDir);
  if (!state.disk) {
    t.skip("cannot mount a file system here (needs root)");
    return;
  }
  // The log folder on a file system of its own, so that what the monitor announces is read.
  mkdirSync(state.home.logDir, { mode: 0o700 });
  const logDisk = smallDisk(state.home.logDir, "64m");
  t.after(() => logDisk?.remove());
  state.app = await startQuillmark({ home: state.home });
  let main = await state.app.page("main");
  await waitFor("the page listening", async () => (await state.app.logs()).includes("剪贴板监听服务已启动"));
  state.hold = holdDatabase(join(state.home.configDir, "clipboard.db"), "BEGIN EXCLUSIVE;");
  await state.hold.held();
  state.disk.fill();
  const texts = distinctTexts("in memory at the end", 5);
  for (const text of texts) {
    state.owners.push(await setClipboardText(text));
    await sleep(700);
  }
  await sleep(1500);
  state.disk.empty();
  state.app.proc.kill("SIGTERM");
  const { code } = await state.app.exited;
  assert.equal(code, 0);
  await state.hold.release();
  state.hold = null;
  assert.match(await state.app.logs(), /changes wait in memory only until it can be written/);
  assert.equal(announcedTexts(await state.app.logs(), texts).length, 5);

  state.app = await startQuillmark({ home: state.home });
  main = await state.app.page("main");
  assert.deepEqual(await expectStoredAsAnnounced(state.app, main, texts), texts);
});

test("texts and images copied while the one disk holding the history and the images is full are all stored once there is room", { skip }, async (t) => {
  const state = { home: makeHome(), owners: [] };
  cleanup(t, state);
  // One file system for the configuration and data folders, as one home disk
  // holds both; the log folder apart, so that the scenario can read it.
  const disk = join(state.home.root, "disk");
  mkdirSync(disk, { mode: 0o700 });
  state.disk = smallDisk(disk, "8m");
  if (!state.disk) {
    t.skip("cannot mount a file system here (needs root)");
    return;
  }
  const home = state.home;
  Object.assign(home.env, { XDG_CONFIG_HOME: join(disk, "config"), XDG_DATA_HOME: join(disk, "data") });
  home.configDir = join(disk, "config", "com.zov.Quillmark");
  home.localDir = join(disk, "data", "com.zov.Quillmark");
  home.logDir = join(home.localDir, "logs");
  mkdirSync(home.logDir, { recursive: true, mode: 0o700 });
  const logDisk = smallDisk(home.logDir, "64m");
  t.after(() => logDisk?.remove());

  state.app = await startQuillmark({ home });
  const main = await state.app.page("main");
  await waitFor("the page listening", async () => (await state.app.logs()).includes("剪贴板监听服务已启动"));
  await assertRecordingGoesOn(main, state.owners, "before the disk fills");
  state.disk.fill();

  const pictures = [pngFile(join(home.root, "first.png"), 40, 30), pngFile(join(home.root, "second.png"), 24, 36, { hue: 90 })];
  const texts = distinctTexts("beside the pictures", 2);
  for (const [index, copy] of [[0, "text"], [0, "image"], [1, "text"], [1, "image"]]) {
    state.owners.push(copy === "text" ? await setClipboardText(texts[index]) : await setClipboardFile(pictures[index], "image/png"));
    await sleep(700);
  }
  await waitFor("both pictures read, the first failing on the full disk", async () => {
    const logs = await state.app.logs();
    return logs.includes("保存图片失败: No space left on device (os error 28)") && logs.split("image changed: ").length - 1 >= 2;
  }, { timeout: 20000 })
    .catch(async (error) => assert.fail(`${error.message}\n${await state.app.logs()}`));
  await sleep(3000);
  state.disk.empty();

  const rows = await waitFor("the texts and both pictures stored", async () => {
    const found = await sql(main, "SELECT type, content, file_path FROM clipboard_items WHERE type = 'image' OR content LIKE 'beside the pictures%' ORDER BY id");
    return found.filter((row) => row.type === "image").length >= 2 && found.filter((row) => row.type === "text").length >= 2 && found;
  }, { timeout: 30000 });
  assert.deepEqual(rows.filter((row) => row.type === "text").map((row) => row.content), texts);
  const images = rows.filter((row) => row.type === "image");
  assert.equal(images.length, 2, JSON.stringify(rows));
  // In the order copied, each file a PNG of the picture's size.
  images.forEach((row, index) => {
    const png = readFileSync(row.file_path);
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG", row.file_path);
    const [width, height] = index === 0 ? [40, 30] : [24, 36];
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height], row.file_path);
    assert.equal(row.content, row.file_path.split("/").at(-1));
  });
  const logs = await state.app.logs();
  assert.match(logs, /the image waits to be saved: 2 waiting/);
  assert.equal(logs.split("图片已保存到: ").length - 1, 2);
  await assertRecordingGoesOn(main, state.owners, "after the disk has room again");
});
