// Helpers shared by the benchmarks: private X displays, process trees with
// their CPU time and memory, test pictures and histories, and the page probes
// that time cards being drawn.
import { spawn, execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { encodePng, sleep, waitFor } from "../tests/e2e/harness.mjs";

// Random pixels, as the end-to-end scenarios make them.
export { noisePng } from "../tests/e2e/harness.mjs";

// --- numbers -------------------------------------------------------------------

export const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};
export const quantile = (xs, q) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)] : NaN;
};

// --- displays ------------------------------------------------------------------

// A private Xvfb with a window manager and a tray host, like scripts/with-display,
// for a program of its own; `env` is the environment to start things on it.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.on("exit", () => reject(new Error("Xvfb did not start")));
  });
  const env = { ...process.env, DISPLAY: `:${number}` };
  // A session bus would pull Qt's tray away from XEmbed.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const helpers = [
    spawn("openbox", [], { env, stdio: "ignore" }),
    spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--heighttype",
      "pixel", "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"], { env, stdio: "ignore" }),
  ];
  // trayer's "panel" window holds the docked icons.
  const trayer = await waitFor("the tray host", () => xdotool(env, "search", "--classname", "panel").split("\n")[0], {
    timeout: 10000,
  });
  return {
    env,
    xPid: xvfb.pid,
    trayer,
    stop() {
      for (const p of helpers) p.kill();
      xvfb.kill();
    },
  };
}

export function xdotool(env, ...args) {
  try {
    return execFileSync("xdotool", args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
}

// Windows inside the tray host: an icon is there once it has been docked.
export function trayIcons(display) {
  try {
    const tree = execFileSync("xwininfo", ["-tree", "-id", display.trayer], { env: display.env, encoding: "utf8" });
    // The host's own inner window is 1x1; each icon brings a sized socket.
    return [...tree.matchAll(/^\s+0x[0-9a-f]+ .*\)\s+(\d+)x(\d+)\+/gm)].filter((m) => m[1] !== "1" || m[2] !== "1").length;
  } catch {
    return 0;
  }
}

// Puts data on the display's clipboard with xclip and answers the owner
// process at once: the time to take the selection counts in what follows.
export function ownClipboard(display, data, mime = null) {
  const args = ["-quiet", "-selection", "clipboard"];
  if (mime) args.push("-t", mime);
  const owner = spawn("xclip", [...args, "-i"], { env: display.env, stdio: ["pipe", "ignore", "ignore"] });
  owner.stdin.end(data);
  return owner;
}

// --- processes -------------------------------------------------------------------

// Children of every thread: Chromium starts its helpers from a thread of its own.
function children(pid) {
  const found = [];
  for (const task of filesIn(`/proc/${pid}/task`)) {
    try {
      found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// The process and all its descendants (the web engine's helpers included).
export function processTree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}

const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

// CPU seconds (user + system) used so far by these processes.
export function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return ticks / TICKS_PER_SECOND;
}

// CPU seconds of a process's threads that were given no name of their own:
// in our program that is the clipboard monitor's (Qt and Chromium name theirs).
export function unnamedThreadsCpuSeconds(pid) {
  const comm = (path) => readFileSync(path, "utf8").trim();
  let ticks = 0;
  try {
    const name = comm(`/proc/${pid}/comm`);
    for (const task of filesIn(`/proc/${pid}/task`)) {
      if (Number(task) === pid || comm(`/proc/${pid}/task/${task}/comm`) !== name) continue;
      const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    }
  } catch {
    // ended meanwhile
  }
  return ticks / TICKS_PER_SECOND;
}

// CPU used by each group of processes over `seconds`; a group is a function
// answering its pids, asked again at the end so new processes count too.
export async function cpuOver(seconds, groups) {
  const before = Object.fromEntries(Object.entries(groups).map(([name, pids]) => [name, cpuSeconds(pids())]));
  await sleep(seconds * 1000);
  return Object.fromEntries(Object.entries(groups).map(([name, pids]) => [name, cpuSeconds(pids()) - before[name]]));
}

// CPU seconds of the groups from now until all of them together stay under
// `idle` of one core for two seconds in a row (the time to quiet excluded).
export async function cpuUntilQuiet(groups, { idle = 0.02, step = 1000, timeout = 120000 } = {}) {
  const all = () => Object.values(groups).flatMap((pids) => pids());
  const start = Object.fromEntries(Object.entries(groups).map(([name, pids]) => [name, cpuSeconds(pids())]));
  const began = Date.now();
  let last = cpuSeconds(all());
  let calm = 0;
  while (calm < 2 && Date.now() - began < timeout) {
    await sleep(step);
    const now = cpuSeconds(all());
    calm = now - last <= idle * (step / 1000) ? calm + 1 : 0;
    last = now;
  }
  return Object.fromEntries(Object.entries(groups).map(([name, pids]) => [name, cpuSeconds(pids()) - start[name]]));
}

// Resident, proportional and unique memory of the processes, in MiB.
export function memory(pids) {
  const total = { rss: 0, pss: 0, uss: 0 };
  for (const pid of pids) {
    let text;
    try {
      text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    } catch {
      continue;
    }
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    total.rss += kb("Rss");
    total.pss += kb("Pss");
    total.uss += kb("Private_Clean") + kb("Private_Dirty");
  }
  return { rss: total.rss / 1024, pss: total.pss / 1024, uss: total.uss / 1024 };
}

export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  } catch {
    return [];
  }
}

export function filesIn(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}

// --- pictures and histories --------------------------------------------------------

// A screenshot-like PNG: a gradient desktop, a light window, rows of dark
// speckles; `seed` makes each picture distinct.
export function screenshotPng(width, height, seed = 7) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const i = row + 1 + x * 3;
      let r = 30 + Math.floor((x * 120) / width), g = 60 + Math.floor((y * 100) / height), b = 180;
      if (x > width / 10 && x < width * 0.9 && y > height / 10 && y < height * 0.9) r = g = b = 248;
      if (y > height / 8 && y < height * 0.85 && y % 28 < 16 && x > width / 8 && x < width * 0.85) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        if (((seed >>> 16) % 5) < 2) r = g = b = 20 + ((seed >>> 8) % 60);
      }
      raw[i] = r;
      raw[i + 1] = g;
      raw[i + 2] = b;
    }
  }
  return encodePng(width, height, raw);
}


const words = "copy paste clipboard history entry window search tag pinned image text line".split(" ");
export function textOf(i) {
  const length = 3 + ((i * 7919) % 60);
  return Array.from({ length }, (_, k) => words[(i + k * 31) % words.length]).join(" ") + ` #${i}`;
}

// Rows for clipboard_items, oldest first: texts, and every `imageEvery`-th an
// image whose file is made by `imageFile(i)` (answers its path and name).
export function historyRows(entries, { imageEvery = 0, imageFile = null } = {}) {
  const rows = [];
  for (let i = 0; i < entries; i++) {
    if (imageEvery && i % imageEvery === 0) {
      const { name, path } = imageFile(i);
      rows.push([name, 1_700_000_000_000 + i, "image", path]);
    } else {
      rows.push([textOf(i), 1_700_000_000_000 + i, "text", null]);
    }
  }
  return rows;
}

// Replaces the history with exactly 100,000 texts, made by SQLite itself.
export async function fillHundredThousandTexts(page) {
  await page.invoke("plugin:sql|execute", { db: "sqlite:clipboard.db", query: "DELETE FROM clipboard_items", values: [] });
  const filled = await page.invoke("plugin:sql|execute", {
    db: "sqlite:clipboard.db",
    query:
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) " +
      "INSERT INTO clipboard_items (content, copy_time, type) " +
      "SELECT 'entry ' || i || ' lorem ipsum dolor sit amet ' || (i * 7919 % 100003), 1700000000000 + i, 'text' FROM n",
    values: [],
  });
  if (!filled.ok) throw new Error(`filling failed: ${JSON.stringify(filled.value)}`);
}

// Inserts the rows through the page's own SQL service.
export async function insertHistory(page, rows) {
  // The SQL service takes at most 100 values a statement: 25 rows of four.
  for (let start = 0; start < rows.length; start += 25) {
    const chunk = rows.slice(start, start + 25);
    const answer = await page.invoke("plugin:sql|execute", {
      db: "sqlite:clipboard.db",
      query: "INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES " + chunk.map(() => "(?, ?, ?, ?)").join(", "),
      values: chunk.flat(),
    });
    if (!answer.ok) throw new Error(`filling the history failed: ${answer.value}`);
  }
}

// --- page probes ---------------------------------------------------------------------

// Installed in the page before its own scripts: notes when the list empties and
// when ten cards are drawn again, for the first page. It stops once told to,
// so it does not weigh on the pages measured after it.
export const FIRST_PAGE_OBSERVER = `(() => {
  const bench = (window.__bench = { emptied: [], counts: [], observer: null });
  const cards = document.getElementsByClassName('clipboard-item');
  const observe = () => {
    let seen = -1;
    bench.observer = new MutationObserver(() => {
      const now = cards.length;
      if (now === seen) return;
      seen = now;
      const at = performance.now();
      if (now === 0) bench.emptied.push(at);
      requestAnimationFrame(() => bench.counts.push({ cards: now, at, drawn: performance.now() }));
    });
    bench.observer.observe(document, { childList: true, subtree: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', observe);
  else observe();
})()`;

// Runs in the page: scrolls to the bottom and resolves when the next page's
// cards are drawn (the cards are the children of the scroll content).
export const NEXT_PAGE = `(container, content) => new Promise((resolve) => {
  const start = performance.now();
  const observer = new MutationObserver(() => {
    if (content.getElementsByClassName('clipboard-item').length <= window.__benchCards) return;
    observer.disconnect();
    window.__benchCards = content.getElementsByClassName('clipboard-item').length;
    requestAnimationFrame(() => resolve(performance.now() - start));
  });
  observer.observe(content, { childList: true, subtree: true }); // a page may join the last block of cards
  container.scrollTop = container.scrollHeight;
})`;
