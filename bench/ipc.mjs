import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { encodePng, startQuillmark } from "../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] || 10);

// A screenshot-like 3840x2160 PNG, the picture bench/monitor uses: a gradient
// desktop, a light window, and rows of dark "text" speckles.
function screenshotPng(width, height) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  let seed = 2024;
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const i = row + 1 + x * 4;
      let r = 30 + Math.floor((x * 120) / width), g = 60 + Math.floor((y * 100) / height), b = 180;
      if (x > 400 && x < 3400 && y > 200 && y < 1900) r = g = b = 248;
      if (y > 240 && y < 1860 && y % 28 < 16 && x > 440 && x < 3300) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        if (((seed >>> 16) % 5) < 2) r = g = b = 20 + ((seed >>> 8) % 60);
      }
      raw[i] = r;
      raw[i + 1] = g;
      raw[i + 2] = b;
      raw[i + 3] = 255;
    }
  }
  return encodePng(width, height, raw, { alpha: true });
}

const app = await startQuillmark();
const main = await app.page("main");
const images = join(app.home.localDir, "images");
mkdirSync(images, { recursive: true });
const png = join(images, "20250101000000-bench.png");
writeFileSync(png, screenshotPng(3840, 2160));
const size = statSync(png).size;

// Runs in the page: the bridge as the page's own code uses it, bytes decoded to a Uint8Array.
const measured = await main.evaluate(`(async () => {
  const bridge = await window.__QM_READY__;
  let next = -1000000;
  const call = (key, args) => new Promise((resolve, reject) => {
    const id = next--;
    const onReply = (replyId, ok, payload) => {
      if (replyId !== id) return;
      bridge.reply.disconnect(onReply);
      const value = JSON.parse(payload);
      if (!ok) return reject(new Error(value));
      if (value && typeof value.__blob__ === "string") {
        // Large bytes come from the page's own origin as binary, as the bridge fetches them.
        const request = new XMLHttpRequest();
        request.open("GET", "/__ipc/blob/" + value.__blob__);
        request.responseType = "arraybuffer";
        request.onload = () => resolve(new Uint8Array(request.response));
        request.onerror = () => reject(new Error("blob fetch failed"));
        return request.send();
      }
      if (value && typeof value.__bytes__ === "string") {
        const text = atob(value.__bytes__);
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
        return resolve(bytes);
      }
      resolve(value);
    };
    bridge.reply.connect(onReply);
    bridge.call(id, key, JSON.stringify(args));
  });
  // The event loop's own round trip, sampled while the work runs.
  const pings = [];
  let pinging = true;
  const pinger = (async () => {
    while (pinging) {
      const start = performance.now();
      await call("plugin:app|version", {});
      pings.push(performance.now() - start);
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  const quiet = [];
  for (let i = 0; i < 50; i++) {
    const start = performance.now();
    await call("plugin:app|version", {});
    quiet.push(performance.now() - start);
  }

  const reads = [];
  let length = 0;
  for (let i = 0; i < ${runs}; i++) {
    const start = performance.now();
    const bytes = await call("plugin:fs|read_file", { path: ${JSON.stringify(png)} });
    reads.push(performance.now() - start);
    length = bytes.length;
  }
  const readPings = pings.splice(0);

  const db = await call("plugin:sql|load", { db: "sqlite:clipboard.db" });
  await call("plugin:sql|execute", { db, query: "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, content TEXT)", values: [] });
  await call("plugin:sql|execute", { db, query: "INSERT OR REPLACE INTO bench VALUES (1, 'x'), (2, 'y')", values: [] });
  const sequential = [];
  const concurrent = [];
  for (let r = 0; r < 3; r++) {
    let start = performance.now();
    for (let i = 0; i < 1000; i++) await call("plugin:sql|select", { db, query: "SELECT * FROM bench WHERE id = ?", values: [1 + (i % 2)] });
    sequential.push(performance.now() - start);
    start = performance.now();
    await Promise.all(Array.from({ length: 1000 }, (_, i) =>
      call("plugin:sql|select", { db, query: "SELECT * FROM bench WHERE id = ?", values: [1 + (i % 2)] })));
    concurrent.push(performance.now() - start);
  }
  const selectPings = pings.splice(0);
  pinging = false;
  await pinger;
  return { reads, length, sequential, concurrent, quiet, readPings, selectPings };
})()`);

await app.stop();
app.home.remove();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const max = (xs) => Math.max(...xs);
const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`3840x2160 PNG (${(size / 1e6).toFixed(1)} MB) read into the page as bytes: median ${ms(median(measured.reads))}, max ${ms(max(measured.reads))} over ${runs} reads (goal: under 200 ms)`);
if (measured.length !== size) console.log(`  WRONG LENGTH: ${measured.length} bytes arrived`);
console.log(`1,000 selects one after another: median ${ms(median(measured.sequential))}; all at once: median ${ms(median(measured.concurrent))} (goal: under 1 s)`);
console.log(`event-loop round trip: quiet median ${ms(median(measured.quiet))}; during the reads median ${ms(median(measured.readPings))}, max ${ms(max(measured.readPings))}; during the selects median ${ms(median(measured.selectPings))}, max ${ms(max(measured.selectPings))}`);
