// File access from the pages in the real program: a name flipped to a link
// out of the scope while the page reads and appends, large answers that only
// their own window may fetch, paths past the system's limits, a FIFO where a
// settings file should be, and a full disk under the settings files.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Worker } from "node:worker_threads";
import { hammer, hasDisplay, makeHome, sleep, startQuillmark, startedFor, waitFor } from "./harness.mjs";

const skip = !hasDisplay && "no X display";

test("a name flipped to a link out of the scope is never followed", { skip }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const outside = join(app.home.root, "outside");
  mkdirSync(outside, { recursive: true });
  const secret = join(outside, "secret.txt");
  writeFileSync(secret, "secret");
  const flip = join(app.home.configDir, "flip.txt");
  writeFileSync(flip, "inside");

  // Another thread swaps the name between a file and a link to the secret, each in one rename.
  const flipper = new Worker(`
    const { workerData } = require("node:worker_threads");
    const { renameSync, symlinkSync, writeFileSync, rmSync } = require("node:fs");
    const { flip, secret, seconds } = workerData;
    const end = Date.now() + seconds * 1000;
    let flips = 0;
    while (Date.now() < end) {
      rmSync(flip + ".l", { force: true });
      symlinkSync(secret, flip + ".l");
      renameSync(flip + ".l", flip);
      writeFileSync(flip + ".f", "inside");
      renameSync(flip + ".f", flip);
      flips++;
    }
    require("node:worker_threads").parentPort.postMessage(flips);
  `, { eval: true, workerData: { flip, secret, seconds: 8 } });
  const flips = new Promise((resolve) => flipper.on("message", resolve));

  const path = "flip.txt";
  const calls = [];
  for (let i = 0; i < 3000; i++) {
    calls.push(["plugin:fs|read_file", { path, options: { baseDir: 14 } }]);
    if (i % 2 === 0) calls.push(["plugin:fs|write_text_file", { path, data: "+", options: { baseDir: 14, append: true } }]);
  }
  const tally = await hammer(main, calls, {
    verdict: `(ok, value) => {
      if (!ok) return value.startsWith("forbidden path: ") || value.startsWith("failed to") ? "refused" : value;
      if (value === null) return "appended";
      return atob(value.__bytes__).startsWith("secret") ? "outside bytes" : "inside bytes";
    }`,
  });
  assert.ok((await flips) > 100, "the name flipped while the page worked");
  assert.equal(tally["outside bytes"], undefined, `reads that answered the outside file: ${JSON.stringify(tally)}`);
  assert.ok(tally["inside bytes"] > 0 && tally.appended > 0, JSON.stringify(tally));
  assert.equal(readFileSync(secret, "utf8"), "secret", "no append reached the outside file");
});

test("large answers reach only the window that asked, and their total is bounded", { skip }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  const created = await main.invoke("plugin:webview|create_webview_window", {
    options: { label: "settings", url: "/settings", width: 500, height: 500, visible: true, decorations: false },
  });
  assert.equal(created.ok, true, JSON.stringify(created));
  const settings = await app.page("settings");
  const big = Buffer.alloc(200 * 1024);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
  writeFileSync(join(app.home.configDir, "big.bin"), big);

  const fetchBlob = (page, token, forged) => page.evaluate(`new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open("GET", "/__ipc/blob/" + ${JSON.stringify(token)});
    ${forged ? `request.setRequestHeader("X-Quillmark-Window", ${JSON.stringify(forged)});` : ""}
    request.responseType = "arraybuffer";
    request.onload = () => resolve({ status: request.status, length: request.response ? request.response.byteLength : 0,
                                     sum: Array.from(new Uint8Array(request.response || new ArrayBuffer(0))).reduce((a, b) => (a + b) % 65521, 0) });
    request.onerror = () => resolve({ status: "error" });
    request.send();
  })`);

  const answer = await main.invoke("plugin:fs|read_file", { path: "big.bin", options: { baseDir: 14 } });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const token = answer.value.__blob__;
  assert.equal(typeof token, "string");
  for (const forged of [undefined, "main", "anything"]) {
    const stolen = await fetchBlob(settings, token, forged);
    assert.notEqual(stolen.status, 200, `another window fetched the bytes (header ${forged})`);
  }
  const fetched = await fetchBlob(main, token);
  assert.equal(fetched.status, 200);
  assert.equal(fetched.length, big.length);
  assert.equal(fetched.sum, [...big].reduce((a, b) => (a + b) % 65521, 0));
  assert.notEqual((await fetchBlob(main, token)).status, 200, "served once");

  // Unfetched answers pile up to a bound; past it an answer is refused and says so.
  writeFileSync(join(app.home.configDir, "ten.bin"), Buffer.alloc(10 << 20, 1));
  const calls = Array.from({ length: 40 }, () => ["plugin:fs|read_file", { path: "ten.bin", options: { baseDir: 14 } }]);
  const tally = await hammer(main, calls, {
    parallel: 1,
    verdict: `(ok, value) => ok ? (value.__blob__ ? "kept" : "inline") : value.replace(/[0-9.]+ MiB/g, "N MiB")`,
  });
  assert.equal(tally.kept, 25, JSON.stringify(tally));
  assert.equal(tally["answer refused: its N MiB of bytes and the N MiB waiting to be fetched would pass the limit of N MiB; bytes not fetched expire after 120 s"], 15,
    JSON.stringify(tally));
});

test("a path past the system's limits is refused at once and the file worker answers the next call", { skip }, async (t) => {
  const { app } = await startedFor(t);
  const main = await app.page("main");
  // Short names that make the path joined to AppData exactly 4095 bytes long.
  const room = 4095 - Buffer.byteLength(app.home.configDir) - 1;
  const odd = room % 2 === 1;
  const longest = "a/".repeat((room - (odd ? 1 : 2)) / 2) + (odd ? "x" : "xx");
  assert.equal(Buffer.byteLength(app.home.configDir) + 1 + longest.length, 4095);
  // Sent one after another without waiting: the one file worker takes them in
  // order, so the last, ordinary call waits for everything before it.
  const answers = await main.evaluate(`(async () => {
    const bridge = await window.__QM_READY__;
    let id = -7000000;
    const started = Date.now();
    const send = (path) => new Promise((resolve) => {
      const mine = id--;
      const onReply = (replyId, ok, payload) => {
        if (replyId !== mine) return;
        bridge.reply.disconnect(onReply);
        resolve({ ok, value: JSON.parse(payload), ms: Date.now() - started });
      };
      bridge.reply.connect(onReply);
      bridge.call(mine, "plugin:fs|exists", JSON.stringify({ path, options: { baseDir: 14 } }));
    });
    return Promise.all([
      send("a/".repeat(500000)),
      send("a/".repeat(16000)),
      send("n".repeat(256)),
      send(${JSON.stringify(longest)}),
      send("userSettings.json"),
    ]);
  })()`, { timeout: 90000 });
  const [huge, long, longName, underLimit, ordinary] = answers;
  t.diagnostic(`answered after ${answers.map((a) => a.ms).join(", ")} ms`);
  assert.deepEqual([huge.ok, huge.value], [false, "invalid path: longer than 4095 bytes"]);
  assert.deepEqual([long.ok, long.value], [false, "invalid path: longer than 4095 bytes"]);
  assert.deepEqual([longName.ok, longName.value], [false, "invalid path: a name longer than 255 bytes"]);
  assert.deepEqual([underLimit.ok, underLimit.value], [true, false]);
  assert.deepEqual([ordinary.ok, ordinary.value], [true, true]);
  // A guard against a hang (it waited minutes), not a speed goal.
  assert.ok(ordinary.ms < 20000, `the ordinary call waited ${ordinary.ms} ms`);
});

test("a FIFO where a page reads a file is refused without freezing anything", { skip }, async (t) => {
  const home = makeHome();
  const configDir = home.configDir;
  mkdirSync(configDir, { recursive: true });
  // The tray reads language.json at start, on the event-loop thread.
  mkfifoSync(join(configDir, "language.json"));
  const app = await startQuillmark({ home });
  t.after(async () => {
    await app.stop();
    home.remove();
  });
  const main = await app.page("main");
  const started = Date.now();
  assert.deepEqual(await main.invoke("plugin:fs|read_file", { path: "language.json", options: { baseDir: 14 } }),
    { ok: false, value: "failed to read language.json: not a regular file" });
  assert.deepEqual(await main.invoke("plugin:fs|exists", { path: "userSettings.json", options: { baseDir: 14 } }),
    { ok: true, value: true }, "the file worker still answers");
  assert.ok(Date.now() - started < 5000);
  assert.match(await app.logs(), /语言配置读取失败，使用默认托盘语言配置: not a regular file/);
});

function mkfifoSync(path) {
  execFileSync("mkfifo", [path]);
}

// A full disk the way a thin-provisioned one fills: an ext4 file system on a
// sparse image in a small tmpfs (root mounts both). Writes land in the page
// cache and succeed; once the tmpfs is full, flushing them to the device fails
// with ENOSPC, which only a checked fsync reports.
function thinDisk(mountPoint) {
  const under = mkdtempSync(join(tmpdir(), "quillmark-disk-"));
  const image = join(under, "disk.img");
  const quiet = { stdio: "ignore" };
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=16m", "tmpfs", under], quiet);
    writeFileSync(image, "");
    truncateSync(image, 64 << 20);
    // No journal: a failed flush then fails that flush only, not the whole file system.
    execFileSync("mkfs.ext4", ["-q", "-F", "-O", "^has_journal", image], quiet);
    execFileSync("mount", ["-o", "loop", image, mountPoint], quiet);
  } catch {
    try { execFileSync("umount", ["-l", under], quiet); } catch { /* was not mounted */ }
    rmSync(under, { recursive: true, force: true });
    return null;
  }
  return {
    fill() {
      const filler = join(under, "filler");
      // Free blocks give their memory back, so that any new data needs some;
      // twice, for blocks freed while the first fill ran.
      for (let round = 0; round < 2; round++) {
        execFileSync("sync", ["-f", mountPoint]);
        execFileSync("fstrim", [mountPoint], quiet);
        for (let chunk = 1 << 20; chunk >= 512; chunk >>= 1) {
          const buffer = Buffer.alloc(chunk, 0x5a);
          for (;;) {
            try {
              appendFileSync(filler, buffer);
            } catch {
              break;
            }
          }
        }
      }
    },
    remount() {
      execFileSync("mount", ["-o", "loop", image, mountPoint], quiet);
    },
    remove() {
      for (const point of [mountPoint, under]) {
        try { execFileSync("umount", ["-l", point], quiet); } catch { /* already gone */ }
      }
      rmSync(under, { recursive: true, force: true });
    },
  };
}

test("on a full disk a settings write fails and says so, or is on the device; never only in the cache", { skip }, async (t) => {
  const home = makeHome();
  const disk = thinDisk(home.env.XDG_CONFIG_HOME);
  if (!disk) {
    t.skip("cannot mount a file system here (needs root, mkfs.ext4 and loop devices)");
    home.remove();
    return;
  }
  let app;
  t.after(async () => {
    await app?.stop();
    disk.remove();
    home.remove();
  });
  app = await startQuillmark({ home });
  let main = await app.page("main");
  const settingsFile = join(home.configDir, "userSettings.json");
  await waitFor("the settings written at start", () => existsSync(settingsFile) && readFileSync(settingsFile, "utf8").length > 0);
  await sleep(500);
  const before = readFileSync(settingsFile, "utf8");
  disk.fill();

  // The write either fails and says so, or its bytes are on the device: an
  // answer of success must never stand for bytes that only the cache holds.
  const changed = before.replace("light", "dark");
  const written = await main.invoke("plugin:fs|write_text_file",
    { path: "userSettings.json", data: changed, options: { baseDir: 14 } });
  if (!written.ok) assert.equal(written.value, "failed to write userSettings.json: No space left on device");
  const claimed = written.ok ? changed : before;
  assert.equal(readFileSync(settingsFile, "utf8"), claimed);

  // Every start writes the settings back (the same text): a failure leaves the file as it was.
  await app.stop();
  app = await startQuillmark({ home });
  main = await app.page("main");
  await sleep(1500);
  assert.equal(readFileSync(settingsFile, "utf8"), claimed);
  await app.stop();

  // What reached the device, read back once the cache is gone.
  execFileSync("umount", [home.env.XDG_CONFIG_HOME]);
  disk.remount();
  assert.equal(readFileSync(settingsFile, "utf8"), claimed, "the file on the device");
});
