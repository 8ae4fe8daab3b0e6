import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type BetterSqlite from 'better-sqlite3'
import { setTransport } from '../platform/bridge'
import { APP_LOCAL_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { createSqliteService, type SqliteService } from '../platform/testing/sqliteService'
import { CARD_TEXT_LENGTH, DatabaseService } from './databaseService'

let shell: FakeShell
let sql: SqliteService
let clock: number

/** The wall clock the service reads; each test moves it explicitly. */
function setClock(time: number) {
  clock = time
}

beforeEach(() => {
  DatabaseService.discardInstance()
  sql = createSqliteService()
  shell = new FakeShell().addService('sql', sql.handler).install()
  setClock(1_000)
  vi.spyOn(Date, 'now').mockImplementation(() => clock)
})

afterEach(() => {
  setTransport(null)
  sql.dispose()
})

function raw(): BetterSqlite.Database {
  return sql.open()
}

function rows(query: string): any[] {
  const db = raw()
  try {
    return db.prepare(query).all()
  } finally {
    db.close()
  }
}

async function service() {
  return DatabaseService.getInstance()
}

/** Stores entries one after another, one clock step apart; answers their ids in order. */
async function store(...entries: ([string] | [string, string, string | null])[]): Promise<number[]> {
  const db = await service()
  for (const entry of entries) {
    setClock(clock + 10)
    await db.saveClipboardItem(...(entry as [string, string?, (string | null)?]))
  }
  return rows('SELECT id FROM clipboard_items ORDER BY id').map((r) => r.id)
}

describe('opening the database', () => {
  it('creates the three tables with their exact statements and logs both lines', async () => {
    await service()
    const schema = rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid")
    expect(schema).toEqual([
      {
        name: 'clipboard_items',
        sql:
          'CREATE TABLE clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, ' +
          "copy_time INTEGER NOT NULL, is_topped BOOLEAN DEFAULT 0, top_time INTEGER, type TEXT DEFAULT 'text', file_path TEXT)",
      },
      {
        name: 'tags',
        sql: 'CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color TEXT, created_at INTEGER NOT NULL)',
      },
      {
        name: 'item_tags',
        sql:
          'CREATE TABLE item_tags (item_id INTEGER, tag_id INTEGER, ' +
          'FOREIGN KEY (item_id) REFERENCES clipboard_items (id) ON DELETE CASCADE, ' +
          'FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, PRIMARY KEY (item_id, tag_id))',
      },
    ])
    expect(rows("SELECT name, sql FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') AND name NOT LIKE 'sqlite_%'")).toEqual([
      {
        name: 'idx_clipboard_items_list_order',
        sql:
          'CREATE INDEX idx_clipboard_items_list_order ON clipboard_items ' +
          '(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END))',
      },
      {
        name: 'idx_clipboard_items_content_prefix',
        sql: 'CREATE INDEX idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32))',
      },
    ])
    await settle()
    expect(shell.logMessages()).toEqual(['[数据库进程] 数据库表初始化成功', '[数据库进程] 数据库初始化完成'])
    expect(shell.callsOf('plugin:sql|load')).toEqual([{ db: 'sqlite:clipboard.db' }])
  })

  it('gives every caller the same object and loads once, also while loading', async () => {
    const [a, b] = await Promise.all([service(), service()])
    const c = await service()
    expect(a).toBe(b)
    expect(b).toBe(c)
    expect(shell.callsOf('plugin:sql|load')).toHaveLength(1)
  })

  it('tries a failed load again at the next call, and every caller of one attempt shares its failure', async () => {
    shell.failNext('plugin:sql|load', 'invalid database file name: x')
    const attempts = [service(), service()]
    await expect(attempts[0]).rejects.toBe('invalid database file name: x')
    await expect(attempts[1]).rejects.toBe('invalid database file name: x')
    expect(shell.callsOf('plugin:sql|load')).toHaveLength(1)
    const db = await service()
    expect(await service()).toBe(db)
    expect(shell.callsOf('plugin:sql|load')).toHaveLength(2)
    await db.saveClipboardItem('recorded again')
    expect(rows('SELECT content FROM clipboard_items')).toEqual([{ content: 'recorded again' }])
    await settle()
    expect(shell.logMessages(5)).toEqual(['[数据库进程] 数据库加载失败:invalid database file name: x'])
  })

  it('hears, while loading, that a damaged file was kept aside, and tells it once', async () => {
    const kept = '/home/tester/.config/com.zov.Quillmark/clipboard.db.damaged-2026-12-13_12-30-05'
    window.__QM_LABEL__ = 'main'
    try {
      // As the SQL service does: the event to the loading window, then the answer.
      shell.addService('sql', (command, args) => {
        if (command === 'load') shell.emitFromBackend('database-recovered', { db: args.db, kept })
        return sql.handler(command, args)
      })
      await service()
      expect(shell.callsOf('plugin:event|listen')).toEqual([
        expect.objectContaining({ event: 'database-recovered', target: { kind: 'Window', label: 'main' } }),
      ])
      expect(DatabaseService.takeRecovery()).toEqual({ db: 'sqlite:clipboard.db', kept })
      expect(DatabaseService.takeRecovery()).toBeUndefined()
      await settle()
      expect(shell.listenerCount('database-recovered')).toBe(0)
    } finally {
      window.__QM_LABEL__ = undefined
    }
  })

  it('reports nothing when the file was sound', async () => {
    window.__QM_LABEL__ = 'main'
    try {
      await service()
      expect(DatabaseService.takeRecovery()).toBeUndefined()
    } finally {
      window.__QM_LABEL__ = undefined
    }
  })

  it('logs the table failure before the load failure', async () => {
    shell.failNext('plugin:sql|execute', 'database disk image is malformed')
    await expect(service()).rejects.toBe('database disk image is malformed')
    await settle()
    expect(shell.logMessages(5)).toEqual([
      '[数据库进程] 数据库表初始化失败:database disk image is malformed',
      '[数据库进程] 数据库加载失败:database disk image is malformed',
    ])
  })

  it('waits for a history that another program holds while the page opens it, and then opens it', async () => {
    sql.dispose()
    sql = createSqliteService({ busyTimeoutMs: 0 })
    shell = new FakeShell().addService('sql', sql.handler).install()
    const holder = sql.open()
    try {
      holder.exec('BEGIN EXCLUSIVE')
      const opening = service()
      const waiting = '[数据库进程] 数据库被其他程序占用，稍后重试保存:database is locked'
      await vi.waitFor(() => expect(shell.logMessages(5)).toContain(waiting))
      await new Promise((r) => setTimeout(r, 600))
      holder.exec('COMMIT')
      const db = await opening
      await db.saveClipboardItem('after the lock')
      expect(rows('SELECT content FROM clipboard_items')).toEqual([{ content: 'after the lock' }])
      await settle()
      expect(shell.logMessages(5)).toEqual([waiting])
    } finally {
      holder.close()
    }
  })

  it('keeps the data for the next page that opens the file', async () => {
    await store(['kept'])
    DatabaseService.discardInstance()
    const page = await (await service()).searchItemsPaged('', undefined, 1, 10)
    expect(page.items.map((i) => i.content)).toEqual(['kept'])
  })
})

describe('saveClipboardItem', () => {
  const IMG = `${APP_LOCAL_DATA_DIR}/images/20240101120000-6f1c.png`
  const IMG2 = `${APP_LOCAL_DATA_DIR}/images/20240101120001-aa00.png`

  it.each([
    { name: 'the same text twice keeps one entry', entries: [['hi'], ['hi']], expected: [['hi', 'text', null, 1020]] },
    {
      name: 'a text after another text is still matched',
      entries: [['hi'], ['other'], ['hi']],
      expected: [
        ['hi', 'text', null, 1030],
        ['other', 'text', null, 1020],
      ],
    },
    {
      name: 'texts differing in letter case are separate',
      entries: [['Hello'], ['hello']],
      expected: [
        ['Hello', 'text', null, 1010],
        ['hello', 'text', null, 1020],
      ],
    },
    {
      name: 'a text equal to an image file name is its own entry',
      entries: [['a.png', 'image', IMG], ['a.png']],
      expected: [
        ['a.png', 'image', IMG, 1010],
        ['a.png', 'text', null, 1020],
      ],
    },
    {
      name: 'texts that share a long start are told apart by the rest',
      entries: [['https://example.com/a/long/shared/start?page=1'], ['https://example.com/a/long/shared/start?page=2'], ['https://example.com/a/long/shared/start?page=1']],
      expected: [
        ['https://example.com/a/long/shared/start?page=1', 'text', null, 1030],
        ['https://example.com/a/long/shared/start?page=2', 'text', null, 1020],
      ],
    },
    {
      name: 'the same image file path keeps one entry',
      entries: [['a.png', 'image', IMG], ['a.png', 'image', IMG]],
      expected: [['a.png', 'image', IMG, 1020]],
    },
    {
      name: 'images are matched by path, not by name',
      entries: [['a.png', 'image', IMG], ['a.png', 'image', IMG2]],
      expected: [
        ['a.png', 'image', IMG, 1010],
        ['a.png', 'image', IMG2, 1020],
      ],
    },
    {
      name: 'an image without a file path is always inserted',
      entries: [['a.png', 'image', null], ['a.png', 'image', '']],
      expected: [
        ['a.png', 'image', null, 1010],
        ['a.png', 'image', '', 1020],
      ],
    },
  ] as const)('$name', async ({ entries, expected }) => {
    await store(...(entries as any))
    const stored = rows('SELECT content, type, file_path, copy_time FROM clipboard_items ORDER BY id')
    expect(stored.map((r) => [r.content, r.type, r.file_path, r.copy_time])).toEqual(expected)
  })

  it('finds an earlier copy of a text through an index, not by reading every text', async () => {
    await store(['indexed'], ['indexed'])
    const lookups = [
      ...shell.callsOf('plugin:sql|select').filter((c) => String(c.query).startsWith('SELECT id FROM clipboard_items WHERE')),
      ...shell.callsOf('plugin:sql|execute').filter((c) => String(c.query).startsWith('UPDATE clipboard_items SET copy_time')),
    ]
    expect(lookups).toHaveLength(3)  // a look-up for each save, and the update of the second
    const db = raw()
    try {
      for (const check of lookups) {
        const plan = db.prepare('EXPLAIN QUERY PLAN ' + check.query).all(...check.values).map((r: any) => r.detail)
        expect(plan.join(), check.query).toMatch(/USING INDEX idx_clipboard_items_content_prefix/)
      }
    } finally {
      db.close()
    }
  })

  // A large copy's text crosses the bridge as JSON in every statement that
  // carries it: once is what a save needs.
  it.each([
    { name: 'a new text', earlier: [], sent: 1, entries: 1 },
    { name: 'a text copied again', earlier: ['same'], sent: 1, entries: 1 },
    { name: 'a new text starting as an earlier one does', earlier: ['alike'], sent: 2, entries: 2 },
  ])('a large text crosses the bridge $sent time(s) when saving $name', async ({ earlier, sent, entries }) => {
    const large = 'L'.repeat(70_000) + '\u{1F600} end'
    const texts: Record<string, string> = { same: large, alike: 'L'.repeat(70_000) + ' another end' }
    await store(...earlier.map((key) => [texts[key]] as [string]))
    shell.calls.length = 0
    await store([large])
    const carried = shell.calls.flatMap((c) => (c.args.values ?? []) as unknown[]).filter((v) => v === large)
    expect(carried).toHaveLength(sent)
    const db = raw()
    try {
      expect(db.prepare('SELECT count(*) n FROM clipboard_items').get()).toEqual({ n: entries })
      expect(db.prepare('SELECT copy_time FROM clipboard_items WHERE content = ?').all(large)).toEqual([{ copy_time: clock }])
    } finally {
      db.close()
    }
  })

  it('stores whole numbers as integers and a new entry unpinned', async () => {
    await store(['typed'])
    expect(rows('SELECT typeof(copy_time) c, typeof(is_topped) t, is_topped, top_time FROM clipboard_items')).toEqual([
      { c: 'integer', t: 'integer', is_topped: 0, top_time: null },
    ])
  })

  it('a pinned entry copied again keeps its pin and its pin time', async () => {
    const [id] = await store(['pinned'])
    const db = await service()
    setClock(5_000)
    await db.toggleTopClipboardItem(id, true)
    setClock(9_000)
    await db.saveClipboardItem('pinned')
    expect(rows('SELECT is_topped, top_time, copy_time FROM clipboard_items')).toEqual([
      { is_topped: 1, top_time: 5_000, copy_time: 9_000 },
    ])
  })

  it('logs the steps of a dedupe and of an insert', async () => {
    await store(['x'], ['x'])
    await settle()
    expect(shell.logMessages().slice(2)).toEqual([
      '[数据库进程] 查询相同文本内容的旧记录',
      '[数据库进程] 准备插入新的剪贴板记录',
      '[数据库进程] 剪贴板内容添加成功',
      '[数据库进程] 查询相同文本内容的旧记录',
      '[数据库进程] 有查询到相同文本内容的记录，覆盖复制时间',
    ])
  })

  it.each([
    ['logs', 'string or blob too big', ['[数据库进程] 剪贴板内容添加失败string or blob too big']],
    // Its caller sends it again and logs the wait.
    ['leaves unlogged a lock failure, and', 'database is locked', []],
    ['leaves unlogged a full disk, and', 'database or disk is full', []],
  ])('%s passes a failure on: %s', async (_what, failure, logged) => {
    const db = await service()
    shell.failNext('plugin:sql|execute', failure)
    await expect(db.saveClipboardItem('y')).rejects.toBe(failure)
    await settle()
    expect(shell.logMessages(5)).toEqual(logged)
  })
})

describe('searchItemsPaged', () => {
  const IMAGE_PATH = `${APP_LOCAL_DATA_DIR}/images/20240102030405-abcd.png`
  let ids: Record<string, number>
  let tagIds: Record<string, number>

  beforeEach(async () => {
    const contents = ['abc', 'ABC', 'a%b', 'x_y', 'hello world', 'Straße']
    await store(...contents.map((c) => [c] as [string]), ['20240102030405-abcd.png', 'image', IMAGE_PATH])
    const all = rows('SELECT id, content FROM clipboard_items')
    ids = Object.fromEntries(all.map((r) => [r.content, r.id]))
    const db = await service()
    setClock(100)
    await db.addTag('work', 'rgba(128, 128, 128, 1)')
    setClock(200)
    await db.addTag('empty', null)
    tagIds = Object.fromEntries(rows('SELECT id, name FROM tags').map((r) => [r.name, r.id]))
    await db.bindItemToTag(ids['abc'], tagIds.work)
    await db.bindItemToTag(ids['hello world'], tagIds.work)
    await db.bindItemToTag(ids['a%b'], tagIds.work)
  })

  it.each([
    { search: '', tag: undefined, expected: ['20240102030405-abcd.png', 'Straße', 'hello world', 'x_y', 'a%b', 'ABC', 'abc'] },
    { search: '%', tag: undefined, expected: ['20240102030405-abcd.png', 'Straße', 'hello world', 'x_y', 'a%b', 'ABC', 'abc'] },
    { search: '_', tag: undefined, expected: ['20240102030405-abcd.png', 'Straße', 'hello world', 'x_y', 'a%b', 'ABC', 'abc'] },
    { search: 'abc', tag: undefined, expected: ['20240102030405-abcd.png', 'ABC', 'abc'] },
    { search: 'a_b', tag: undefined, expected: ['a%b'] },
    { search: 'STRASSE', tag: undefined, expected: [] },
    { search: 'straße', tag: undefined, expected: ['Straße'] },
    { search: ' world', tag: undefined, expected: ['hello world'] },
    { search: 'world ', tag: undefined, expected: [] },
    { search: '.png', tag: undefined, expected: ['20240102030405-abcd.png'] },
    { search: '', tag: 'work', expected: ['hello world', 'a%b', 'abc'] },
    { search: 'ABC', tag: 'work', expected: ['abc'] },
    { search: 'zzz', tag: 'work', expected: [] },
    { search: '', tag: 'empty', expected: [] },
    { search: '', tag: 0, expected: ['20240102030405-abcd.png', 'Straße', 'hello world', 'x_y', 'a%b', 'ABC', 'abc'] },
  ])('search $search with tag $tag', async ({ search, tag, expected }) => {
    const db = await service()
    const tagId = typeof tag === 'string' ? tagIds[tag] : tag
    const page = await db.searchItemsPaged(search, tagId, 1, 50)
    expect(page.items.map((i) => i.content)).toEqual(expected)
    expect(page.total).toBe(expected.length)
  })

  it('answers an empty page without running the page statement when nothing matches', async () => {
    const db = await service()
    const before = shell.callsOf('plugin:sql|select').length
    expect(await db.searchItemsPaged('nothing like this', undefined, 1, 10)).toEqual({ total: 0, items: [] })
    expect(shell.callsOf('plugin:sql|select').length - before).toBe(1)
  })

  it('pages with the true total, also past the end', async () => {
    const db = await service()
    const pages = await Promise.all([1, 2, 3, 4].map((n) => db.searchItemsPaged(undefined, undefined, n, 3)))
    expect(pages.map((p) => p.total)).toEqual([7, 7, 7, 7])
    expect(pages.map((p) => p.items.map((i) => i.content))).toEqual([
      ['20240102030405-abcd.png', 'Straße', 'hello world'],
      ['x_y', 'a%b', 'ABC'],
      ['abc'],
      [],
    ])
  })

  it('reads on past a page from its first entry when asked for more than the page size', async () => {
    const db = await service()
    const found = await db.itemsPage(undefined, undefined, 2, 3, 4)
    expect(found.map((i) => i.content)).toEqual(['x_y', 'a%b', 'ABC', 'abc'])
  })

  it('entries with equal times keep one place across pages: none repeated, none skipped', async () => {
    const db = await service()
    await db.clearAll()
    for (let i = 0; i < 25; i++) await db.saveClipboardItem(`same time ${i}`)  // the clock stands still
    // Without the index SQLite sorts, and its order among equals is its own.
    raw().exec('DROP INDEX idx_clipboard_items_list_order')
    const pages = await Promise.all([1, 2, 3].map((n) => db.searchItemsPaged(undefined, undefined, n, 10)))
    const contents = pages.flatMap((p) => p.items.map((i) => i.content))
    expect(contents).toHaveLength(25)
    expect(new Set(contents).size).toBe(25)
    expect(contents[0]).toBe('same time 24')  // newest insert first among equals
  })

  it('lists pinned entries first, the latest pinned first, and unpinning restores copy order', async () => {
    const db = await service()
    setClock(50_000)
    await db.toggleTopClipboardItem(ids['abc'], true)
    setClock(60_000)
    await db.toggleTopClipboardItem(ids['x_y'], true)
    const order = async () => (await db.searchItemsPaged('', undefined, 1, 4)).items.map((i) => [i.content, i.is_topped])
    expect(await order()).toEqual([
      ['x_y', 1],
      ['abc', 1],
      ['20240102030405-abcd.png', 0],
      ['Straße', 0],
    ])
    setClock(70_000)
    await db.toggleTopClipboardItem(ids['abc'], true)
    expect((await order()).slice(0, 2)).toEqual([
      ['abc', 1],
      ['x_y', 1],
    ])
    await db.toggleTopClipboardItem(ids['abc'], false)
    expect(rows(`SELECT is_topped, top_time FROM clipboard_items WHERE id = ${ids['abc']}`)).toEqual([{ is_topped: 0, top_time: null }])
    expect((await db.searchItemsPaged('', undefined, 1, 10)).items.map((i) => i.content).slice(-2)).toEqual(['ABC', 'abc'])
  })

  it('carries each entry its tags once, with all four fields, and no tags_json', async () => {
    const db = await service()
    setClock(300)
    await db.addTag('second', '#fff')
    const second = rows("SELECT id FROM tags WHERE name = 'second'")[0].id
    await db.bindItemToTag(ids['abc'], second)
    const page = await db.searchItemsPaged('abc', undefined, 1, 10)
    const abc = page.items.find((i) => i.content === 'abc')!
    expect(abc).not.toHaveProperty('tags_json')
    expect([...abc.tags!].sort((a, b) => a.id - b.id)).toEqual([
      { id: tagIds.work, name: 'work', color: 'rgba(128, 128, 128, 1)', created_at: 100 },
      { id: second, name: 'second', color: '#fff', created_at: 300 },
    ])
    expect(page.items.find((i) => i.content === 'ABC')!.tags).toEqual([])
  })

  it('gives an entry whose tag list does not parse an empty list and logs it', async () => {
    shell.addService('sql', async (command, args) => {
      const answer = (await sql.handler(command, args)) as any
      if (command === 'select' && String(args.query).includes('tags_json')) answer[0].tags_json = '[{broken'
      return answer
    })
    const db = await service()
    const page = await db.searchItemsPaged('', ids['abc'] ? tagIds.work : undefined, 1, 10)
    expect(page.items[0].tags).toEqual([])
    expect(page.items[1].tags).toHaveLength(1)
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(/^\[数据库进程\] 解析标签JSON失败:/)
  })

  it('carries the start of a long text, in characters; the database keeps it whole', async () => {
    const long = '🙂中'.repeat(CARD_TEXT_LENGTH) + 'tail'
    await store([long])
    const db = await service()
    const [first] = (await db.searchItemsPaged('tail', undefined, 1, 10)).items
    expect(first.content).toBe('🙂中'.repeat(CARD_TEXT_LENGTH / 2))
    expect((await db.getItem(first.id))[0].content).toBe(long)
  })

  it('counts once when the caller passes the total of its first page', async () => {
    const db = await service()
    const first = await db.searchItemsPaged('', undefined, 1, 3)
    const before = shell.callsOf('plugin:sql|select').length
    const second = await db.searchItemsPaged('', undefined, 2, 3, first.total)
    expect(shell.callsOf('plugin:sql|select').length - before).toBe(1)
    expect(second).toEqual(await db.searchItemsPaged('', undefined, 2, 3))
  })

  it('passes a failed select on without a log line', async () => {
    const db = await service()
    shell.failNext('plugin:sql|select', 'no such table: clipboard_items')
    await expect(db.searchItemsPaged('', undefined, 1, 10)).rejects.toBe('no such table: clipboard_items')
    await settle()
    expect(shell.logMessages(5)).toEqual([])
  })
})

describe('deleting and clearing', () => {
  const IMAGE_PATH = `${APP_LOCAL_DATA_DIR}/images/20240101000000-0001.png`

  it('deleting an id that does not exist answers true and changes nothing', async () => {
    await store(['a'])
    const db = await service()
    expect(await db.deleteClipboardItem(999)).toBe(true)
    expect(rows('SELECT content FROM clipboard_items')).toEqual([{ content: 'a' }])
  })

  it('deleting an entry removes it and its links, and leaves the tag', async () => {
    const [id] = await store(['a'])
    const db = await service()
    await db.addTag('t', null)
    await db.bindItemToTag(id, 1)
    expect(await db.deleteClipboardItem(id)).toBe(true)
    expect(rows('SELECT * FROM clipboard_items')).toEqual([])
    expect(rows('SELECT * FROM item_tags')).toEqual([])
    expect(rows('SELECT name FROM tags')).toEqual([{ name: 't' }])
  })

  it('deleting an image entry removes its file', async () => {
    shell.files.set(IMAGE_PATH, new Uint8Array([1]))
    const [id] = await store(['0001.png', 'image', IMAGE_PATH])
    expect(await (await service()).deleteClipboardItem(id)).toBe(true)
    expect(shell.files.has(IMAGE_PATH)).toBe(false)
    expect(shell.callsOf('plugin:fs|remove')).toEqual([{ path: IMAGE_PATH }])
  })

  it('deleting an image entry whose file is gone still deletes the entry', async () => {
    const [id] = await store(['0001.png', 'image', IMAGE_PATH])
    expect(await (await service()).deleteClipboardItem(id)).toBe(true)
    expect(rows('SELECT * FROM clipboard_items')).toEqual([])
    await settle()
    expect(shell.logMessages()).toContain('删除文件：' + IMAGE_PATH)
    expect(shell.logMessages(5)[0]).toMatch(/^删除文件失败:failed to remove path/)
  })

  it('a failed delete logs and answers false', async () => {
    const [id] = await store(['a'])
    const db = await service()
    shell.failNext('plugin:sql|execute', 'database is locked')
    expect(await db.deleteClipboardItem(id)).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toEqual(['[数据库进程] 删除剪贴板项目失败:database is locked'])
  })

  it('a failed pin logs and answers false', async () => {
    const db = await service()
    shell.failNext('plugin:sql|execute', 'database is locked')
    expect(await db.toggleTopClipboardItem(1, true)).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toEqual(['[数据库进程] 更新剪贴板项目置顶状态失败:database is locked'])
  })

  it('clearing empties entries, links and the images folder, keeps tags, and never reuses ids', async () => {
    shell.files.set(IMAGE_PATH, new Uint8Array([1]))
    const ids = await store(['a'], ['b'], ['0001.png', 'image', IMAGE_PATH])
    const db = await service()
    await db.addTag('keep', 'red')
    await db.bindItemToTag(ids[0], 1)
    await db.clearAll()
    expect(rows('SELECT * FROM clipboard_items')).toEqual([])
    expect(rows('SELECT * FROM item_tags')).toEqual([])
    expect(rows('SELECT name FROM tags')).toEqual([{ name: 'keep' }])
    expect(shell.callsOf('plugin:fs|remove')).toEqual([{ path: 'images', options: { baseDir: 15, recursive: true } }])
    expect(shell.files.size).toBe(0)
    await db.saveClipboardItem('after')
    expect(rows('SELECT id FROM clipboard_items')).toEqual([{ id: Math.max(...ids) + 1 }])
    await settle()
    const messages = shell.logMessages()
    const start = messages.indexOf('[数据库进程] 开始删除文件...')
    expect(messages.slice(start, start + 3)).toEqual([
      '[数据库进程] 开始删除文件...',
      '[数据库进程] 正在清空数据库记录...',
      '[数据库进程] 剪贴板内容和临时文件清理完成',
    ])
  })

  it('clearing goes on when the images folder is missing, and fails on a database failure', async () => {
    await store(['a'])
    const db = await service()
    await db.clearAll()
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(/^删除图片存储文件夹失败:/)
    shell.failNext('plugin:sql|execute', 'database is locked')
    await expect(db.clearAll()).rejects.toBe('database is locked')
    await settle()
    expect(shell.logMessages(5)).toContain('[数据库进程] 清空剪贴板时发生错误:database is locked')
  })
})

describe('tags', () => {
  it('lists tags oldest first; renaming keeps the place; names are unique', async () => {
    const db = await service()
    setClock(300)
    await db.addTag('b', 'red')
    setClock(100)
    await db.addTag('a', null)
    await db.updateTag(1, 'b renamed', '#000')
    expect(await db.getAllTags()).toEqual([
      { id: 2, name: 'a', color: null, created_at: 100 },
      { id: 1, name: 'b renamed', color: '#000', created_at: 300 },
    ])
    await expect(db.addTag('a', null)).rejects.toBe('UNIQUE constraint failed: tags.name')
    await expect(db.updateTag(1, 'a', null)).rejects.toBe('UNIQUE constraint failed: tags.name')
  })

  it('deleting a tag removes it from every entry; the entries stay', async () => {
    const ids = await store(['x'], ['y'])
    const db = await service()
    await db.addTag('t', null)
    await db.bindItemToTag(ids[0], 1)
    await db.bindItemToTag(ids[1], 1)
    await db.deleteTag(1)
    expect(rows('SELECT * FROM item_tags')).toEqual([])
    expect(rows('SELECT content FROM clipboard_items')).toHaveLength(2)
  })

  it('binding: twice is once; a missing tag fails with 标签不存在; a missing entry is refused by the database', async () => {
    const [id] = await store(['x'])
    const db = await service()
    await db.addTag('t', null)
    await db.bindItemToTag(id, 1)
    await db.bindItemToTag(id, 1)
    expect(rows('SELECT * FROM item_tags')).toEqual([{ item_id: id, tag_id: 1 }])
    await settle()
    expect(shell.logMessages()).toContain('[数据库进程] 标签已绑定')
    await expect(db.bindItemToTag(id, 42)).rejects.toThrow('标签不存在')
    await expect(db.bindItemToTag(999, 1)).rejects.toBe('FOREIGN KEY constraint failed')
  })
})
