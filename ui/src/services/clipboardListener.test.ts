import { watch } from 'vue'
import type BetterSqlite from 'better-sqlite3'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { APP_LOCAL_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { createSqliteService, type SqliteService } from '../platform/testing/sqliteService'
import { CopyState, useClipboardListen } from '../stores/clipboardListen'
import { copyEntryToClipboard, copyItemToClipboard, startClipboardListener } from './clipboardListener'
import { CARD_TEXT_LENGTH, DatabaseService } from './databaseService'

let shell: FakeShell
let sql: SqliteService
let clock = 1_000

beforeEach(() => {
  setActivePinia(createPinia())
  DatabaseService.discardInstance()
  sql = createSqliteService()
  shell = new FakeShell().addService('sql', sql.handler).install()
  vi.spyOn(Date, 'now').mockImplementation(() => clock)
})

afterEach(() => {
  setTransport(null)
  sql.dispose()
})

async function entries() {
  await DatabaseService.getInstance()
  const db = sql.open()
  try {
    return db.prepare('SELECT content, type, file_path, copy_time FROM clipboard_items ORDER BY id').all()
  } finally {
    db.close()
  }
}

/** Records every change of the copy state, as the history view watches it. */
function watchStates(): CopyState[] {
  const seen: CopyState[] = []
  const store = useClipboardListen()
  watch(() => store.state, (state) => seen.push(state), { flush: 'sync' })
  return seen
}

describe('clipboard listener', () => {
  it('stores each announced text and image, the same text once with a newer copy time', async () => {
    await startClipboardListener()
    expect(shell.callsOf('plugin:event|listen')[0]).toMatchObject({ event: 'clipboard-change', target: { kind: 'Any' } })
    const image = `${APP_LOCAL_DATA_DIR}/images/20240101-x.png`
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'hello' })
    await settle()
    shell.emitFromBackend('clipboard-change', { type: 'image', file_name: '20240101-x.png', file_path: image })
    await settle()
    clock = 5_000
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'hello' })
    await settle()
    expect(await entries()).toEqual([
      { content: 'hello', type: 'text', file_path: null, copy_time: 5_000 },
      { content: '20240101-x.png', type: 'image', file_path: image, copy_time: 1_000 },
    ])
  })

  it.each([
    ['an empty text', { type: 'text', content: '' }],
    ['an image without a path', { type: 'image', file_name: 'a.png', file_path: '' }],
    ['another type', { type: 'html', content: '<b>' }],
    ['no payload', null],
  ])('stores nothing for %s, and the state still goes to coping and back', async (_name, payload) => {
    const states = watchStates()
    await startClipboardListener()
    shell.emitFromBackend('clipboard-change', payload)
    await settle()
    expect(await entries()).toEqual([])
    expect(states).toEqual(['coping', 'success'])
  })

  it('stores overlapping changes one after another, in the order announced, each ending in success and then acknowledged', async () => {
    const store = useClipboardListen()
    await startClipboardListener()
    await DatabaseService.getInstance()
    // The first change takes longer to store than the second: it is held until the test lets it go.
    let releaseFirst!: () => void
    const firstHeld = new Promise<void>((r) => (releaseFirst = r))
    shell.addService('sql', async (command, args) => {
      if (command === 'execute' && args.values?.includes('first')) await firstHeld
      return sql.handler(command, args)
    })
    const states = watchStates()
    const reloadsSaw: number[] = []
    const db = sql.open()
    watch(
      () => store.state,
      (state) => {
        if (state === 'success') reloadsSaw.push((db.prepare('SELECT COUNT(*) n FROM clipboard_items').get() as { n: number }).n)
      },
      { flush: 'sync' },
    )
    // Numbered as the shell numbers what it keeps for this page until it is dealt with.
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'first' }, 1)
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'second' }, 2)
    await settle()
    expect(states).toEqual(['coping'])
    expect(shell.callsOf('plugin:event|ack')).toEqual([])
    releaseFirst()
    await settle()
    expect(states).toEqual(['coping', 'success', 'coping', 'success'])
    expect(shell.callsOf('plugin:event|ack')).toEqual([
      { event: 'clipboard-change', ack: 1 },
      { event: 'clipboard-change', ack: 2 },
    ])
    expect(reloadsSaw).toEqual([1, 2])
    expect(db.prepare('SELECT content FROM clipboard_items ORDER BY id').all()).toEqual([{ content: 'first' }, { content: 'second' }])
    db.close()
  })

  it('logs a store that waiting cannot mend, acknowledges it and returns to success, still subscribed', async () => {
    await startClipboardListener()
    await DatabaseService.getInstance()
    shell.failNext('plugin:sql|select', 'string or blob too big')
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'lost' }, 1)
    await settle()
    expect(useClipboardListen().state).toBe('success')
    expect(shell.logMessages(5)).toEqual([
      '[数据库进程] 剪贴板内容添加失败string or blob too big',
      '处理剪贴板事件失败:string or blob too big',
    ])
    expect(shell.callsOf('plugin:event|ack')).toEqual([{ event: 'clipboard-change', ack: 1 }])
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'kept' })
    await settle()
    expect((await entries()).map((e: any) => e.content)).toEqual(['kept'])
  })

  it('leaves a change unacknowledged for the next page when this one is going', async () => {
    await startClipboardListener()
    await DatabaseService.getInstance()
    shell.failNext('plugin:sql|select', 'statement stopped: its page went away')
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'for the next page' }, 4)
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'stored' }, 5)
    await settle()
    expect(shell.callsOf('plugin:event|ack')).toEqual([{ event: 'clipboard-change', ack: 5 }])
    expect(shell.logMessages(5).filter((m) => m.startsWith('处理剪贴板事件失败'))).toEqual([])
    expect(useClipboardListen().state).toBe('success')
  })

  it('keeps copies made while the disk is full, tells the user once, and stores them in order once there is room', async () => {
    const diskFull = vi.fn()
    await startClipboardListener({ onDiskFull: diskFull })
    await DatabaseService.getInstance()
    // The history's file may not grow past the pages it has: SQLite answers as on a full disk.
    const pages = sql.open()
    const pageCount = (pages.prepare('PRAGMA page_count').get() as { page_count: number }).page_count
    pages.close()
    await sql.handler('execute', { db: 'sqlite:clipboard.db', query: `PRAGMA max_page_count = ${pageCount}`, values: [] })
    const copies = ['a'.repeat(20_000), 'b'.repeat(20_000), 'c'.repeat(20_000)]
    copies.forEach((content, i) => shell.emitFromBackend('clipboard-change', { type: 'text', content }, i + 1))
    const waiting = '[数据库进程] 磁盘空间不足，剪贴板内容等待空间后保存:database or disk is full'
    await vi.waitFor(() => expect(shell.logMessages(5)).toContain(waiting))
    await new Promise((r) => setTimeout(r, 500))
    expect(await entries()).toEqual([])
    expect(shell.callsOf('plugin:event|ack')).toEqual([])
    await sql.handler('execute', { db: 'sqlite:clipboard.db', query: 'PRAGMA max_page_count = 1073741823', values: [] })
    await vi.waitFor(async () => expect(await entries()).toHaveLength(3), { timeout: 15_000 })
    expect((await entries()).map((e: any) => e.content)).toEqual(copies)
    await vi.waitFor(() => expect(shell.callsOf('plugin:event|ack')).toHaveLength(3))
    expect(shell.callsOf('plugin:event|ack').map((a: any) => a.ack)).toEqual([1, 2, 3])
    expect(diskFull).toHaveBeenCalledTimes(1)
    expect(shell.logMessages(5).filter((m) => m === waiting)).toHaveLength(1)
  })

  it('never logs the copied text itself', async () => {
    await startClipboardListener()
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'secret-password' })
    await settle()
    expect(await entries()).toHaveLength(1)
    expect(shell.logMessages().join('\n')).not.toContain('secret-password')
    expect(shell.logMessages()).toContain('剪贴板内容变化事件:{"type":"text","length":15}')
  })

  it('stores nothing after unsubscribing', async () => {
    const stop = await startClipboardListener()
    stop()
    await settle()
    expect(shell.listenerCount('clipboard-change')).toBe(0)
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'late' })
    await settle()
    expect(await entries()).toEqual([])
  })
})

describe('copyItemToClipboard', () => {
  const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3])
  const path = `${APP_LOCAL_DATA_DIR}/images/a.png`

  it('writes a text', async () => {
    expect(await copyItemToClipboard('hi there', 'text')).toBe(true)
    expect(shell.clipboard).toEqual({ type: 'text', text: 'hi there' })
  })

  it('writes the bytes of an image file', async () => {
    shell.files.set(path, PNG)
    expect(await copyItemToClipboard(path, 'image')).toBe(true)
    expect(shell.clipboard?.type).toBe('image')
    expect([...(shell.clipboard as any).bytes]).toEqual([...PNG])
    expect(shell.callsOf('plugin:clipboard-manager|write_image')[0].image).toHaveProperty('__bytes__')
  })

  it.each([
    ['an image whose file is gone', path, 'image', false, /^图片写入剪贴板失败:failed to open file/],
    ['a file that is no image', '/x/not.png', 'image', true, /^图片写入剪贴板失败:The image format could not be determined$/],
  ])('answers false and logs for %s', async (_name, value, type, present, logged) => {
    if (present) shell.files.set(value, new Uint8Array([1, 2, 3]))
    expect(await copyItemToClipboard(value, type)).toBe(false)
    expect(shell.clipboard).toBeNull()
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(logged)
  })

  it('answers false for a refused text write and for an unknown type', async () => {
    shell.failNext('plugin:clipboard-manager|write_text', 'clipboard unavailable')
    expect(await copyItemToClipboard('x', 'text')).toBe(false)
    expect(await copyItemToClipboard('x', 'html')).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toEqual(['文字写入剪贴板失败:clipboard unavailable'])
  })
})

describe('copyEntryToClipboard', () => {
  /** Stores one text entry and answers it as the list carries it. */
  async function listed(content: string) {
    const db = await DatabaseService.getInstance()
    await db.saveClipboardItem(content)
    return (await db.searchItemsPaged('', undefined, 1, 10)).items[0]
  }

  it.each([
    ['a short text', 'short'],
    ['a text just under the card length', 'x'.repeat(CARD_TEXT_LENGTH - 1)],
    ['a long mixed-script text', '长文本🙂 mixed ✓ '.repeat(100_000)],
    ['a text with a NUL', 'nul-before\0nul-after'],
  ])('writes %s back whole, though its card carries only the start', async (_name, content) => {
    const item = await listed(content)
    expect([...item.content].length).toBeLessThanOrEqual(CARD_TEXT_LENGTH)
    expect(await copyEntryToClipboard(item)).toBe(true)
    expect(shell.clipboard).toEqual({ type: 'text', text: content })
  })

  it('writes nothing for a long entry deleted meanwhile, and logs a failed read', async () => {
    const item = await listed('y'.repeat(CARD_TEXT_LENGTH * 2))
    const db = await DatabaseService.getInstance()
    await db.deleteClipboardItem(item.id)
    expect(await copyEntryToClipboard(item)).toBe(false)
    shell.failNext('plugin:sql|select', 'disk I/O error')
    expect(await copyEntryToClipboard(item)).toBe(false)
    expect(shell.clipboard).toBeNull()
    await settle()
    expect(shell.logMessages(5)).toEqual(['文字写入剪贴板失败:disk I/O error'])
  })

  it('writes an image entry from its file', async () => {
    const path = `${APP_LOCAL_DATA_DIR}/images/b.png`
    shell.files.set(path, new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]))
    const item = { id: 1, content: 'b.png', copy_time: 1, is_topped: 0, top_time: null, type: 'image', file_path: path }
    expect(await copyEntryToClipboard(item)).toBe(true)
    expect(shell.clipboard?.type).toBe('image')
  })
})

// The clipboard ends with the copy-back asked for last, whatever each has to
// read first: an earlier one still reading is not sent once overtaken.
describe('copy-backs in the order asked', () => {
  const IMAGE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 7, 7, 7])
  const path = `${APP_LOCAL_DATA_DIR}/images/large.png`
  const imageItem = { id: 9, content: 'large.png', copy_time: 1, is_topped: 0, top_time: null, type: 'image', file_path: path }

  async function textItem(content: string) {
    const db = await DatabaseService.getInstance()
    await db.saveClipboardItem(content)
    return (await db.searchItemsPaged(content, undefined, 1, 10)).items[0]
  }

  it.each([
    ['an image still reading its file, then a text', 'fs|read_file', 'image', 'text'],
    ['a text still reading the database, then an image', 'sql|select', 'text', 'image'],
  ] as const)('%s: the later one stays, the earlier is never sent', async (_name, held, first, second) => {
    shell.files.set(path, IMAGE)
    const text = await textItem('asked last or first')
    const items = { image: imageItem, text }
    const release = shell.holdNext(`plugin:${held}`)
    const earlier = copyEntryToClipboard(items[first])
    await settle()
    expect(await copyEntryToClipboard(items[second])).toBe(true)
    release()
    expect(await earlier).toBe(false)
    await settle()
    expect(shell.clipboard?.type).toBe(second)
    const writes = [...shell.callsOf('plugin:clipboard-manager|write_text'), ...shell.callsOf('plugin:clipboard-manager|write_image')]
    expect(writes).toHaveLength(1)
    expect(shell.logMessages(5)).toEqual([])
    expect(shell.logMessages(3).some((m) => /写入剪贴板失败:not written: a later copy-back/.test(m))).toBe(true)
  })

  it('logs as a failure a write the shell refused for a copy-back of another window, and as news one this page overtook', async () => {
    shell.failNext('plugin:clipboard-manager|write_text', 'not written: a later write to the clipboard came after it')
    expect(await copyItemToClipboard('mine', 'text')).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toEqual(['文字写入剪贴板失败:not written: a later write to the clipboard came after it'])

    shell.files.set(path, IMAGE)
    const release = shell.holdNext('plugin:clipboard-manager|write_image')
    shell.failNext('plugin:clipboard-manager|write_image', 'not written: a later write to the clipboard came after it')
    const image = copyItemToClipboard(path, 'image')
    await settle()
    expect(await copyItemToClipboard('later', 'text')).toBe(true)
    release()
    expect(await image).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toHaveLength(1)
    expect(shell.clipboard).toEqual({ type: 'text', text: 'later' })
  })
})

// Another program (a backup tool, a terminal) holding clipboard.db, as a second
// SQLite connection over the same file; the page's connection waits for no lock.
describe('clipboard listener while another connection holds the database', () => {
  const LOCKS: [string, (holder: BetterSqlite.Database) => void][] = [
    ['BEGIN EXCLUSIVE', (holder) => holder.exec('BEGIN EXCLUSIVE')],
    ['BEGIN IMMEDIATE', (holder) => holder.exec('BEGIN IMMEDIATE')],
    [
      'an open read transaction',
      (holder) => {
        holder.exec('BEGIN')
        holder.prepare('SELECT count(*) FROM clipboard_items').get()
      },
    ],
  ]

  beforeEach(() => {
    sql.dispose()
    sql = createSqliteService({ busyTimeoutMs: 0 })
    shell = new FakeShell().addService('sql', sql.handler).install()
  })

  it.each(LOCKS)('keeps the copies made under %s and stores each once, in order, when the lock goes', async (_name, lock) => {
    await startClipboardListener()
    await DatabaseService.getInstance()
    const holder = sql.open()
    try {
      lock(holder)
      const copies = ['one', 'two', 'three', 'one']
      copies.forEach((content, i) => {
        clock = 10_000 + i
        shell.emitFromBackend('clipboard-change', { type: 'text', content })
      })
      const waiting = '[数据库进程] 数据库被其他程序占用，稍后重试保存:database is locked'
      await vi.waitFor(() => expect(shell.logMessages(5)).toContain(waiting))
      // A while longer: more attempts fail, and none is told twice.
      await new Promise((r) => setTimeout(r, 500))
      expect(holder.prepare('SELECT count(*) AS n FROM clipboard_items').get()).toEqual({ n: 0 })
      holder.exec('COMMIT')
      await vi.waitFor(() => expect(useClipboardListen().state).toBe('success'))
      await vi.waitFor(async () => expect(await entries()).toHaveLength(3))
      // The repeated text stays one entry: it was stored before its repeat came.
      expect((await entries()).map((e: any) => e.content)).toEqual(['one', 'two', 'three'])
      await settle()
      expect(shell.logMessages().filter((m) => m === waiting)).toHaveLength(1)
      expect(shell.logMessages(5).filter((m) => m !== waiting)).toEqual([])
    } finally {
      holder.close()
    }
  })
})
