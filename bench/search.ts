// Times DatabaseService.searchItemsPaged through the page bridge against a
// real SQLite file (better-sqlite3), with the statements exactly as the
// service runs them. Run with bench/search; prints one line per case.

import { DatabaseService } from '../ui/src/services/databaseService'
import { FakeShell } from '../ui/src/platform/testing/fakeShell'
import { createSqliteService } from '../ui/src/platform/testing/sqliteService'

const GOAL_MS = 50

// An index that the page statement's ORDER BY can walk, so SQLite stops after
// LIMIT + OFFSET rows instead of building and sorting every row (with its tag
// subquery). It changes no result: the order of equal sort keys is left open.
const PROPOSED_INDEX =
  'CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items ' +
  '(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END))'
const ENTRIES = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) ?? 100_000)
const RUNS = 15

const WORDS = (
  'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore ' +
  'magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ea commodo ' +
  'consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur excepteur sint ' +
  'occaecat cupidatat non proident sunt culpa qui officia deserunt mollit anim id est laborum function return ' +
  'const let import export https www example com 剪贴板 历史 记录 搜索 标签'
).split(' ')

// A fixed seed, so every run measures the same history.
let seed = 42
function random(): number {
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648
}
const pick = <T>(list: T[]) => list[Math.floor(random() * list.length)]

function fill(sql: ReturnType<typeof createSqliteService>): void {
  const db = sql.open()
  const insertItem = db.prepare(
    'INSERT INTO clipboard_items (content, copy_time, is_topped, top_time, type, file_path) VALUES (?, ?, ?, ?, ?, ?)',
  )
  const insertTag = db.prepare('INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)')
  const bind = db.prepare('INSERT OR IGNORE INTO item_tags (item_id, tag_id) VALUES (?, ?)')
  const start = 1_700_000_000_000
  db.transaction(() => {
    for (let t = 1; t <= 5; t++) insertTag.run(`tag${t}`, 'rgba(128, 128, 128, 1)', start + t)
    for (let i = 0; i < ENTRIES; i++) {
      const time = start + i * 1000
      const pinned = random() < 0.001
      if (random() < 0.1) {
        const name = `20240101${String(i).padStart(6, '0')}-${Math.floor(random() * 1e12).toString(16)}.png`
        insertItem.run(name, time, pinned ? 1 : 0, pinned ? time : null, 'image', `/home/u/.local/share/com.zov.Quillmark/images/${name}`)
      } else {
        const length = 3 + Math.floor(random() * 60)
        const words = Array.from({ length }, () => pick(WORDS)).join(' ')
        insertItem.run(words, time, pinned ? 1 : 0, pinned ? time : null, 'text', null)
      }
      // About one entry in six carries a tag, a few carry two.
      if (random() < 0.16) bind.run(i + 1, 1 + Math.floor(random() * 5))
      if (random() < 0.02) bind.run(i + 1, 1 + Math.floor(random() * 5))
    }
  })()
  db.close()
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

async function main() {
  const sql = createSqliteService()
  new FakeShell().addService('sql', sql.handler).install()
  try {
    const service = await DatabaseService.getInstance()
    const fillStart = performance.now()
    fill(sql)
    console.log(`filled ${ENTRIES} entries in ${(performance.now() - fillStart).toFixed(0)} ms (SQLite of better-sqlite3)`)

    // The service creates the ordering index itself; drop it to time the statements alone.
    const plain = sql.open()
    plain.exec('DROP INDEX IF EXISTS idx_clipboard_items_list_order')
    plain.close()
    const asWritten = await measure(countedPage(service))
    const worstAsWritten = asWritten.worst
    const verdict = (worst: number) =>
      worst <= GOAL_MS ? 'within the goal' : `over by ${(worst - GOAL_MS).toFixed(1)} ms (${(worst / GOAL_MS).toFixed(1)}x)`
    console.log(`without the index: worst median ${worstAsWritten.toFixed(1)} ms a page, ${verdict(worstAsWritten)} of ${GOAL_MS} ms`)

    const db = sql.open()
    db.exec(PROPOSED_INDEX)
    db.close()
    console.log(`\nwith ${PROPOSED_INDEX}:`)
    const indexed = await measure(countedPage(service))
    const worstIndexed = indexed.worst
    const same = JSON.stringify(indexed.pages) === JSON.stringify(asWritten.pages)
    console.log(`pages with the index ${same ? 'equal' : 'DIFFER FROM'} the pages without it`)
    console.log(`with the index (as the service creates it): worst median ${worstIndexed.toFixed(1)} ms a page, ${verdict(worstIndexed)} of ${GOAL_MS} ms`)

    // Later pages of one query reuse the total of its first page.
    const recounted = await timed(() => service.searchItemsPaged('dolor', undefined, 5, 10))
    const first = await service.searchItemsPaged('dolor', undefined, 1, 10)
    const reused = await timed(() => service.searchItemsPaged('dolor', undefined, 5, 10, first.total))
    console.log(`\npage 5 of search "dolor": counted again ${recounted.toFixed(1)} ms, with the first page's total ${reused.toFixed(1)} ms`)

    console.log('\nthe page the history list asks for (one entry past it, no count), with the index:')
    const asked = await measure(listPage(service))
    console.log(`worst median ${asked.worst.toFixed(1)} ms a page, ${verdict(asked.worst)} of ${GOAL_MS} ms`)

    await duplicateCheck(sql)
  } finally {
    sql.dispose()
  }
}

async function timed(run: () => Promise<unknown>): Promise<number> {
  const times: number[] = []
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now()
    await run()
    times.push(performance.now() - start)
  }
  return median(times)
}

/** The duplicate check of a new text: the whole table read, against the prefix
 * index the service creates; and what that index costs in file size. */
async function duplicateCheck(sql: ReturnType<typeof createSqliteService>): Promise<void> {
  const db = sql.open()
  try {
    const text = 'a text never copied before, to be stored as new'
    const scan = db.prepare('SELECT id FROM clipboard_items NOT INDEXED WHERE content = ? AND type = ?')
    const seek = db.prepare(
      'SELECT id FROM clipboard_items WHERE content = ? AND type = ? AND substr(content, 1, 32) = substr(?, 1, 32)',
    )
    const time = (run: () => unknown) => {
      const times: number[] = []
      for (let i = 0; i < RUNS; i++) {
        const start = performance.now()
        run()
        times.push(performance.now() - start)
      }
      return median(times)
    }
    const scanned = time(() => scan.all(text, 'text'))
    const sought = time(() => seek.all(text, 'text', text))
    const pages = () => (db.pragma('page_count', { simple: true }) as number) * (db.pragma('page_size', { simple: true }) as number)
    db.exec('DROP INDEX idx_clipboard_items_content_prefix')
    db.exec('VACUUM')
    const without = pages()
    db.exec('CREATE INDEX idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32))')
    const withIndex = pages()
    console.log(
      `duplicate check of a new text at ${ENTRIES} entries: every text read ${scanned.toFixed(2)} ms, ` +
        `through the prefix index ${sought.toFixed(2)} ms; the index costs ${((withIndex - without) / 1048576).toFixed(1)} MiB ` +
        `of ${(without / 1048576).toFixed(1)} MiB (${(((withIndex - without) / without) * 100).toFixed(0)} %)`,
    )
  } finally {
    db.close()
  }
}

type PageQuery = (search: string | undefined, tag: number | undefined, page: number) => Promise<{ total: number; items: unknown[] }>

/** searchItemsPaged as written: a count, then the page. */
const countedPage = (service: DatabaseService): PageQuery => (search, tag, page) => service.searchItemsPaged(search, tag, page, 10)

/** What the history list asks: the page and one entry past it, never a count ("total" is the rows answered). */
const listPage = (service: DatabaseService): PageQuery => async (search, tag, page) => {
  const items = await service.itemsPage(search, tag, page, 10, 11)
  return { total: items.length, items }
}

async function measure(query: PageQuery): Promise<{ worst: number; pages: unknown[] }> {
  const pages: unknown[] = []
  const cases: [string, string | undefined, number | undefined, number][] = [
    ['first page, no search, no tag', undefined, undefined, 1],
    ['page 50, no search, no tag', undefined, undefined, 50],
    ['first page, search "dolor"', 'dolor', undefined, 1],
    ['first page, search "zzz" (no match)', 'zzz', undefined, 1],
    ['first page, tag 3', undefined, 3, 1],
    ['first page, tag 3 + search "dolor"', 'dolor', 3, 1],
  ]
  let worst = 0
  for (const [name, search, tag, page] of cases) {
    const times: number[] = []
    let total = 0
    for (let run = 0; run < RUNS; run++) {
      const start = performance.now()
      const result = await query(search, tag, page)
      times.push(performance.now() - start)
      total = result.total
      if (run === 0) pages.push(result)
    }
    const m = median(times)
    worst = Math.max(worst, m)
    console.log(
      `${name.padEnd(40)} total ${String(total).padStart(6)}  median ${m.toFixed(1).padStart(7)} ms  max ${Math.max(...times).toFixed(1).padStart(7)} ms`,
    )
  }
  return { worst, pages }
}

void main()
