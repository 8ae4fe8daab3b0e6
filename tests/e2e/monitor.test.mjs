// Copies made by another program reach the page of "main" as
// "clipboard-change" events, once each; copied images become PNG files.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  encodePng, hasDisplay, largeText, makeHome, repoRoot, setClipboardText, startedFor, setClipboardFile, sql, storedDigest,
  waitFor, sleep,
} from "./harness.mjs";

// An owner of our own (tests/e2e/clipboard_owner.cpp): serve(text) puts the
// first text on the clipboard and serves each later one from the same owner,
// which never takes the clipboard again.
function startOwner(args = []) {
  const binary = process.env.QUILLMARK_TEST_OWNER || join(repoRoot, "build/e2e_clipboard_owner");
  const child = spawn(binary, args, { stdio: ["pipe", "pipe", "inherit"] });
  let acknowledged = 0;
  child.stdout.on("data", (d) => (acknowledged += String(d).split("ok\n").length - 1));
  let sent = 0;
  child.serve = async (text) => {
    child.stdin.write(Buffer.from(text).toString("base64") + "\n");
    const wanted = ++sent;
    await waitFor("the owner serving the text", () => acknowledged >= wanted);
  };
  return child;
}

function makePng(path, [width, height], colour) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill(colour).flat())]);
  writeFileSync(path, encodePng(width, height, Buffer.concat(Array(height).fill(row)), { alpha: true }));
}

// A program whose history page records "clipboard-change"; the owners a test
// starts are ended with it.
async function startRecording(t, options) {
  const { app, owners } = await startedFor(t, options);
  const main = await app.page("main");
  await main.record("clipboard-change");
  return { app, owners, main };
}

test("clipboard changes reach the history page", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app, owners, main } = await startRecording(t);
  const changes = () => main.recorded("clipboard-change");

  await t.test("one event per new text", async () => {
    owners.push(await setClipboardText("quill text one"));
    await waitFor("the text event", async () => (await changes()).length === 1);
    await sleep(700);  // a few more cycles: the same text is not announced again
    const events = await changes();
    assert.equal(events.length, 1);
    assert.equal(events[0].event, "clipboard-change");
    assert.deepEqual(events[0].payload, { type: "text", content: "quill text one" });
  });

  await t.test("an image becomes one PNG file and one event naming it", async () => {
    const png = join(app.home.root, "source.png");
    makePng(png, [37, 23], [200, 30, 90, 255]);
    owners.push(await setClipboardFile(png, "image/png"));
    const event = await waitFor("the image event", async () => (await changes()).find((e) => e.payload.type === "image"));
    const images = join(app.home.localDir, "images");
    assert.deepEqual(readdirSync(images), [event.payload.file_name]);
    assert.equal(event.payload.file_path, join(images, event.payload.file_name));
    assert.match(event.payload.file_name, /^\d{14}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.png$/);
    // Same pixels as the source.
    const pixels = execFileSync("python3", ["-c", `
import zlib, struct, sys
d = open(sys.argv[1], "rb").read()
pos, idat, w, h = 8, b"", 0, 0
while pos < len(d):
    n = struct.unpack(">I", d[pos:pos+4])[0]; t = d[pos+4:pos+8]; body = d[pos+8:pos+8+n]
    if t == b"IHDR": w, h = struct.unpack(">II", body[:8])
    if t == b"IDAT": idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = w * 4 + 1
print(w, h, set(raw[i*stride] for i in range(h)) <= {0,1,2,3,4}, raw[1:5].hex())
`, event.payload.file_path]).toString().trim();
    const [w, h, , first] = pixels.split(" ");
    assert.equal(`${w}x${h}`, "37x23");
    assert.equal(first, "c81e5aff");

    // Rows land in clipboard.db through the page of "main".
    const rows = await waitFor("the image row", async () => {
      const answer = await main.invoke("plugin:sql|select", {
        db: "sqlite:clipboard.db", query: "SELECT type, content, file_path FROM clipboard_items ORDER BY id", values: [] });
      return answer.ok && answer.value.length === 2 && answer.value;
    });
    assert.deepEqual(rows[0], { type: "text", content: "quill text one", file_path: null });
    assert.deepEqual(rows[1], { type: "image", content: event.payload.file_name, file_path: event.payload.file_path });
  });

  await t.test("the same text copied again keeps one row with a newer copy time", async () => {
    const select = async () => (await main.invoke("plugin:sql|select", {
      db: "sqlite:clipboard.db", query: "SELECT id, copy_time FROM clipboard_items WHERE type = 'text' AND content = ?",
      values: ["quill text one"] })).value;
    const [before] = await select();
    owners.push(await setClipboardText("something else"));
    await waitFor("the other text", async () => (await changes()).some((e) => e.payload.content === "something else"));
    owners.push(await setClipboardText("quill text one"));
    const after = await waitFor("the newer copy time", async () => {
      const rows = await select();
      return rows.length === 1 && rows[0].copy_time > before.copy_time && rows;
    });
    assert.equal(after[0].id, before.id);
  });

  await t.test("the images folder removed while running comes back with the next image", async () => {
    rmSync(join(app.home.localDir, "images"), { recursive: true, force: true });
    const png = join(app.home.root, "second.png");
    makePng(png, [23, 37], [200, 30, 90, 255]);  // same bytes, another shape: a new image
    owners.push(await setClipboardFile(png, "image/png"));
    await waitFor("the second image event", async () => (await changes()).filter((e) => e.payload.type === "image").length === 2);
    assert.equal(existsSync(join(app.home.localDir, "images")), true);
    assert.equal(readdirSync(join(app.home.localDir, "images")).length, 1);
  });
});

test("owners that are slow, that change what they serve, and a 50 MB copy", { skip: !hasDisplay && "no X display" }, async (t) => {
  const { app, owners, main } = await startRecording(t);
  const texts = async () => (await main.recorded("clipboard-change")).map((e) => e.payload.content);
  const stored = async (text) =>
    (await sql(main, "SELECT id FROM clipboard_items WHERE type = 'text' AND content = ?", [text])).length === 1;

  await t.test("an owner busy for its first request is read once it answers", async () => {
    const owner = startOwner(["--first-answer-delay-ms", "7000"]);
    owners.push(owner);
    await owner.serve("from a busy owner");
    // Given up after 5 s, asked again after a pause: well within 25 s.
    await waitFor("the busy owner's text stored", () => stored("from a busy owner"), { timeout: 25000 });
    assert.match(await app.logs(), /clipboard transfer abandoned: the clipboard owner did not answer within 5000 ms/);
  });

  await t.test("each text an owner serves without taking the clipboard again is stored", async () => {
    const owner = startOwner();
    owners.push(owner);
    const served = Array.from({ length: 8 }, (_, i) => `served in turn ${i}`);
    for (const text of served) {
      await owner.serve(text);
      await sleep(500);
    }
    await waitFor("every served text stored", async () => (await Promise.all(served.map(stored))).every(Boolean));
    const seen = (await texts()).filter((c) => served.includes(c));
    assert.deepEqual(seen, served);
  });

  await t.test("a 50 MB text and the copies right after it are all stored, the large one whole", async () => {
    const { text: large, digest } = largeText();
    // The page's longest stall: the largest gap between ticks of a 50 ms timer.
    await main.evaluate(`(() => {
      window.__stall = { last: performance.now(), longest: 0 };
      window.__stallTimer = setInterval(() => {
        const now = performance.now();
        window.__stall.longest = Math.max(window.__stall.longest, now - window.__stall.last);
        window.__stall.last = now;
      }, 50);
    })()`);
    owners.push(await setClipboardText(large));
    await waitFor("the monitor reading the large text", async () =>
      (await app.logs()).includes(`text changed: ${large.length} characters`), { timeout: 30000, interval: 20 });
    const small = Array.from({ length: 8 }, (_, i) => `small copy ${i} after the large one`);
    for (const text of small) {
      const started = Date.now();
      owners.push(await setClipboardText(text));
      await sleep(Math.max(0, 700 - (Date.now() - started)));
    }
    await waitFor("every small copy stored", async () => (await Promise.all(small.map(stored))).every(Boolean),
      { timeout: 120000, interval: 500 });
    const [row] = await sql(main, "SELECT id, length(content) AS length FROM clipboard_items WHERE length(content) > 1000000");
    assert.equal(row?.length, large.length);
    assert.equal(storedDigest(app.home, row.id), digest);
    const stall = await main.evaluate("clearInterval(window.__stallTimer), Math.round(window.__stall.longest)");
    console.log(`the history page's longest stall around the 50 MB copy: ${stall} ms`);
  });
});

test("an images folder that is a link gets no image, and the log says why", { skip: !hasDisplay && "no X display" }, async (t) => {
  const home = makeHome();
  const elsewhere = join(home.root, "elsewhere");
  mkdirSync(elsewhere);
  mkdirSync(home.localDir, { recursive: true });
  const images = join(home.localDir, "images");
  symlinkSync(elsewhere, images);
  const { app, owners, main } = await startRecording(t, { home });
  const refused = `the images folder "${images}" is a symbolic link; no image is saved through it`;
  await waitFor("the refusal at start", async () => (await app.logs()).includes(`创建图片存储目录失败: ${refused}\n`));

  const png = join(home.root, "copied.png");
  makePng(png, [9, 7], [10, 200, 30, 255]);
  owners.push(await setClipboardFile(png, "image/png"));
  await waitFor("the refused save", async () => (await app.logs()).includes(`保存图片失败: ${refused}\n`));
  // The program goes on: a later copy is announced, and the image never was.
  owners.push(await setClipboardText("after the refused image"));
  await waitFor("the later text", async () =>
    (await main.recorded("clipboard-change")).some((e) => e.payload.content === "after the refused image"));
  assert.deepEqual((await main.recorded("clipboard-change")).filter((e) => e.payload.type === "image"), []);
  assert.deepEqual(readdirSync(elsewhere), []);
  assert.ok(lstatSync(images).isSymbolicLink(), "the link is left in its place");
});
