// Putting entries back on the clipboard in the real program: the clipboard
// ends with what was put back last, however large an image put back before it,
// and a put-back image is pasted as image/png with its file's own bytes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  cardTexts,
  click,
  clipboardBytes,
  clipboardText,
  encodePng,
  hasDisplay,
  noisePng,
  setClipboardFile,
  setClipboardText,
  sleep,
  sql,
  startedFor,
  waitFor,
} from "./harness.mjs";

const skip = !hasDisplay && "no X display";

const targets = async () => (await clipboardBytes("TARGETS")).toString();

// The page's record of an image copy-back that a later one overtook.
const IMAGE_OVERTAKEN = /图片写入剪贴板失败:not written: a later/;

test("copy back in the order asked, and a put-back image pasted as its file", { skip }, async (t) => {
  const { app, owners } = await startedFor(t);
  const main = await app.page("main");
  await waitFor("the empty history", () => main.evaluate("!!document.querySelector('.empty')"));
  // Noise does not compress: about 18 MB of PNG, a screenshot that takes a while to read and decode.
  const large = noisePng(3000, 2000);
  writeFileSync(join(app.home.root, "screenshot.png"), large);

  owners.push(await setClipboardFile(join(app.home.root, "screenshot.png"), "image/png"));
  const [{ file_path: stored }] = await waitFor(
    "the large picture stored",
    async () => {
      const rows = await sql(main, "SELECT file_path FROM clipboard_items WHERE type = 'image'");
      return rows.length === 1 && rows;
    },
    { timeout: 60000 },
  );
  owners.push(await setClipboardText("put back last"));
  await waitFor("both cards", async () => {
    const cards = await cardTexts(main);
    return cards.length === 2 && cards[0] === "put back last" && cards[1] === "[image]";
  });
  // Kept open: the copy-backs below are double-clicks in the same window.
  await click(main, ".fixation-button");
  await waitFor("the unfix button", () => main.evaluate("!!document.querySelector('.unfixation-button')"));

  await t.test("a double-click on the large image's card, then on a text's card 300 ms later, leaves the text", async () => {
    const cards = await cardTexts(main);
    const logged = app.out.length;
    await click(main, ".clipboard-item", { index: cards.indexOf("[image]"), clickCount: 2 });
    await sleep(300);
    await click(main, ".clipboard-item", { index: cards.indexOf("put back last"), clickCount: 2 });
    await waitFor("the text on the clipboard", async () => (await clipboardText()) === "put back last");
    // The image's copy-back is told it was overtaken; only if it landed
    // before the text was asked for (a fast machine) is there nothing to wait for.
    await waitFor("the image's copy-back over", () => IMAGE_OVERTAKEN.test(app.out.slice(logged)), { timeout: 20000 }).catch(
      () => {},
    );
    assert.equal(await clipboardText(), "put back last");
    assert.doesNotMatch(await targets(), /image\/png/);
    assert.doesNotMatch(app.out.slice(logged), /\[ERROR [^\]]*\] 图片写入剪贴板失败/);
  });

  await t.test("a double-click on the image's card puts back the file's own bytes, pasted as image/png", async () => {
    const cards = await cardTexts(main);
    await click(main, ".clipboard-item", { index: cards.indexOf("[image]"), clickCount: 2 });
    await waitFor("the image on the clipboard", async () => /image\/png/.test(await targets()), { timeout: 30000 });
    const file = readFileSync(stored);
    const pasted = await clipboardBytes("image/png");
    assert.equal(pasted.length, file.length, "as many bytes as the file");
    assert.ok(pasted.equals(file), "the file's exact bytes, so its exact pixels");
  });

  await t.test("write_image then write_text 100 ms later, through the bridge, ends with the text", async () => {
    const image = main.invoke("plugin:clipboard-manager|write_image", { image: { __bytes__: large.toString("base64") } });
    await sleep(100);
    assert.deepEqual(await main.invoke("plugin:clipboard-manager|write_text", { text: "written last" }), {
      ok: true,
      value: null,
    });
    const answer = await image;
    // Answered as not written, unless it landed before the text came.
    if (!answer.ok) assert.equal(answer.value, "not written: a later write to the clipboard came after it");
    assert.equal(await clipboardText(), "written last");
    assert.doesNotMatch(await targets(), /image\/png/);
  });

  await t.test("a large write_image then a smaller one ends with the smaller", async () => {
    const small = encodePng(2, 1, Buffer.from([0, 255, 0, 0, 0, 0, 255]));
    const image = main.invoke("plugin:clipboard-manager|write_image", { image: { __bytes__: large.toString("base64") } });
    await sleep(100);
    assert.deepEqual(
      await main.invoke("plugin:clipboard-manager|write_image", { image: { __bytes__: small.toString("base64") } }),
      { ok: true, value: null },
    );
    const answer = await image;
    if (!answer.ok) assert.equal(answer.value, "not written: a later write to the clipboard came after it");
    assert.ok((await clipboardBytes("image/png")).equals(small));
  });
});
