import { randomFillSync } from "node:crypto";
import { binary, clipboardBytes, encodePng, startQuillmark, waitFor } from "../tests/e2e/harness.mjs";
import { median, ownClipboard, quantile } from "./lib.mjs";

const pastes = Number(process.argv[2] || 10);
const builds = [binary, ...process.argv.slice(3)];

// A 3000x2000 screenshot-like picture: flat bands, and noise of a few levels
// that makes it about 10 MB, as a photo-laden screen does.
function photoScreenPng(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  randomFillSync(raw);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0;
    for (let i = row + 1; i < row + 1 + width * 3; i++) raw[i] = y % 200 < 150 ? 64 + (raw[i] & 0x3f) : 240;
  }
  return encodePng(width, height, raw);
}

// One paste as another program does it: the whole image/png, in seconds.
async function pasteSeconds() {
  const start = process.hrtime.bigint();
  const { length } = await clipboardBytes("image/png");
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, bytes: length };
}

async function measure(name, expectedBytes) {
  await pasteSeconds();  // the first paste also warms the X server's buffers
  const times = [];
  const sizes = new Set();
  for (let i = 0; i < pastes; i++) {
    const { seconds, bytes } = await pasteSeconds();
    if (bytes === 0) throw new Error(`${name}: the paste was empty`);
    sizes.add(bytes);
    times.push(seconds);
  }
  const other = [...sizes].filter((n) => n !== expectedBytes);
  if (other.length) console.log(`  ${name}: pasted ${other.join(", ")} bytes, encoded anew (the file has ${expectedBytes})`);
  const ms = (s) => `${Math.round(s * 1000)} ms`;
  console.log(`${name.padEnd(44)} median ${ms(median(times))}, p90 ${ms(quantile(times, 0.9))}, ` +
    `best ${ms(Math.min(...times))}  (${pastes} pastes)`);
  return median(times);
}

const png = photoScreenPng(3000, 2000);
console.log(`a 3000x2000 PNG of ${(png.length / 1e6).toFixed(1)} MB put back, pasted as image/png`);

const owner = ownClipboard({ env: process.env }, png, "image/png");
await waitFor("xclip serving the picture", async () => (await clipboardBytes("TARGETS")).toString().includes("image/png"));
const peer = await measure("the file served by xclip", png.length);
owner.kill();

for (const bin of builds) {
  const app = await startQuillmark({ bin });
  try {
    const main = await app.page("main");
    await waitFor("the page's bridge", () => main.evaluate("!!window.__QM_READY__"));
    const answer = await main.invoke("plugin:clipboard-manager|write_image", { image: { __bytes__: png.toString("base64") } });
    if (!answer.ok) throw new Error(`write_image: ${answer.value}`);
    const ours = await measure(`put back by ${bin}`, png.length);
    console.log(`${"".padEnd(44)} ${(ours / peer).toFixed(2)}x the time of xclip`);
  } finally {
    await app.stop();
    app.home.remove();
  }
}
