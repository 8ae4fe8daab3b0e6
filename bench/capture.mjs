import { startQuillmark, setClipboardText, waitFor } from "../tests/e2e/harness.mjs";

const copies = Number(process.argv[2] || 20);
const app = await startQuillmark();
const main = await app.page("main");
await main.record("clipboard-change");
const toEvent = [];
const toRow = [];
let owner;
for (let i = 0; i < copies; i++) {
  const text = `capture latency probe ${i} ${Date.now()}`;
  const before = (await main.recorded("clipboard-change")).length;
  const start = Date.now();
  owner?.kill();
  const ownerStarted = setClipboardText(text);
  const event = await waitFor("the event", async () => (await main.recorded("clipboard-change"))[before], {
    interval: 5,
  });
  toEvent.push(event.at - start);
  await waitFor("the row", async () => {
    const answer = await main.invoke("plugin:sql|select", {
      db: "sqlite:clipboard.db", query: "SELECT id FROM clipboard_items WHERE content = ?", values: [text] });
    return answer.ok && answer.value.length === 1;
  }, { interval: 5 });
  toRow.push(Date.now() - start);
  owner = await ownerStarted;
  await new Promise((r) => setTimeout(r, 250));
}
owner?.kill();
await app.stop();
app.home.remove();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
console.log(`external copy to the event in the page: median ${median(toEvent)} ms (min ${Math.min(...toEvent)}, max ${Math.max(...toEvent)})`);
console.log(`external copy to the row in clipboard.db: median ${median(toRow)} ms (min ${Math.min(...toRow)}, max ${Math.max(...toRow)})`);
console.log("(times start when xclip is spawned, so they include its own start-up)");
