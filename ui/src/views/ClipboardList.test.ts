import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { defineComponent, h, nextTick } from 'vue'
import { NMessageProvider } from 'naive-ui'
import { useLanguage } from '../i18n/useLanguage'
import { setTransport } from '../platform/bridge'
import { APP_DATA_DIR, APP_LOCAL_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { fakeGraphics } from '../platform/testing/fakeGraphics'
import { createSqliteService, type SqliteService } from '../platform/testing/sqliteService'
import { DatabaseService } from '../services/databaseService'
import { useListFixedListen } from '../stores/listFixedListen'
import { useTheme } from '../themes/useTheme'
import ClipboardList from './ClipboardList.vue'
import { CARD_HEIGHT_ESTIMATE, CARD_OVERSCAN_PX } from './history/cardWindow'

const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3])
const IMAGES = `${APP_LOCAL_DATA_DIR}/images`

let shell: FakeShell
let sql: SqliteService
let pinia: Pinia
let wrapper: VueWrapper | null
/** While set, every select of the SQL service waits for it (a load "in flight"). */
let selectGate: Promise<void> | null
let shortcuts: Map<string, string>

beforeEach(() => {
  DatabaseService.discardInstance()
  sql = createSqliteService()
  selectGate = null
  shell = new FakeShell()
    .addService('sql', async (command, args) => {
      if (command === 'select' && selectGate) await selectGate
      return sql.handler(command, args)
    })
    .addService('global-shortcut', (command, args) => {
      // The shortcut service: which combinations are held, and by which channel.
      if (command === 'is_registered') return shortcuts.has(args.shortcut)
      if (command === 'register') {
        for (const s of args.shortcuts) if (shortcuts.has(s)) throw `shortcut ${s} is already registered`
        for (const s of args.shortcuts) shortcuts.set(s, args.handler)
        return null
      }
      if (command === 'unregister') {
        for (const s of args.shortcuts) shortcuts.delete(s)
        return null
      }
      return undefined
    })
    .install()
  shortcuts = new Map()
  pinia = createPinia()
  setActivePinia(pinia)
  wrapper = null
  // happy-dom lays out nothing: the list measures no card and takes the
  // window's height for its view. A window this tall mounts every card.
  viewHeight(100_000)
})

afterEach(() => {
  vi.unstubAllGlobals()
  wrapper?.unmount()
  document.body.innerHTML = ''
  setTransport(null)
  sql.dispose()
})

// ---------------------------------------------------------------- fixture

function run(query: string, ...values: unknown[]): void {
  const db = sql.open()
  try {
    db.prepare(query).run(...values)
  } finally {
    db.close()
  }
}

/** Creates the schema through the service, as the page does. */
async function schema(): Promise<void> {
  await DatabaseService.getInstance()
}

/** Text entries "entry 1" .. "entry n"; the higher the number, the more recent the copy. */
async function seedTexts(count: number, prefix = 'entry '): Promise<void> {
  await schema()
  for (let i = 1; i <= count; i++) {
    run('INSERT INTO clipboard_items (content, copy_time, type) VALUES (?, ?, ?)', prefix + i, 1_000 + i, 'text')
  }
}

async function seedImage(name: string, time: number, withFile = true): Promise<string> {
  await schema()
  const path = `${IMAGES}/${name}`
  run('INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)', name, time, 'image', path)
  if (withFile) shell.files.set(path, PNG)
  return path
}

async function seedTag(name: string, color: string, createdAt: number, ...itemContents: string[]): Promise<number> {
  await schema()
  run('INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)', name, color, createdAt)
  const db = sql.open()
  try {
    const tagId = (db.prepare('SELECT id FROM tags WHERE name = ?').get(name) as { id: number }).id
    for (const content of itemContents) {
      db.prepare('INSERT INTO item_tags (item_id, tag_id) SELECT id, ? FROM clipboard_items WHERE content = ?').run(
        tagId,
        content,
      )
    }
    return tagId
  } finally {
    db.close()
  }
}

function shortcutsFile(map: unknown): void {
  shell.writeText(`${APP_DATA_DIR}/userShortcutKeys.json`, JSON.stringify(map))
}

async function mountView(): Promise<VueWrapper> {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const Host = defineComponent({ render: () => h(NMessageProvider, null, { default: () => h(ClipboardList) }) })
  wrapper = mount(Host, { attachTo: host, global: { plugins: [pinia] } })
  await settle()
  return wrapper
}

// ---------------------------------------------------------------- reading the page

const cards = (w: VueWrapper) => w.findAll('.clipboard-item')
const cardTexts = (w: VueWrapper) => w.findAll('.clipboard-item .content-text').map((c) => c.text())
const cardOf = (w: VueWrapper, content: string) => cards(w).find((c) => c.find('.content-text').text() === content)!

function listState(w: VueWrapper) {
  return {
    cards: cards(w).length,
    empty: w.find('.empty').exists(),
    loading: w.find('.loading-indicator').exists(),
    end: w.find('.no-more-indicator').exists(),
  }
}

/** The scroll the infinite-scroll area reacts to (happy-dom lays out nothing, so the bottom is always reached). */
async function scrollToBottom(w: VueWrapper): Promise<void> {
  await w.find('.infinite-scroll .n-scrollbar-container').trigger('scroll')
  await settle()
}

function pageSelects(): number {
  return shell.callsOf('plugin:sql|select').filter((a) => String(a.query).includes('LIMIT ? OFFSET ?')).length
}

function press(key: string, modifiers: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers })
  document.dispatchEvent(event)
  return event
}

async function typeSearch(w: VueWrapper, text: string): Promise<void> {
  const input = w.find('#search-input')
  ;(input.element as HTMLInputElement).value = text
  await input.trigger('input')
}

function viewHeight(pixels: number): void {
  vi.stubGlobal('innerHeight', pixels)
}

/** Scrolls the list to `top` pixels from its start. */
async function scrollTo(w: VueWrapper, top: number): Promise<void> {
  const area = w.find('.infinite-scroll .n-scrollbar-container')
  ;(area.element as HTMLElement).scrollTop = top
  await area.trigger('scroll')
  await settle()
}

/** The heights of the spacers before and after the mounted cards. */
const spacers = (w: VueWrapper) => w.findAll('.card-spacer').map((s) => parseFloat((s.element as HTMLElement).style.height))

function hides(): number {
  return shell.windowActions.filter((a) => a.command === 'hide' && a.label === 'main').length
}

// ---------------------------------------------------------------- tests

describe('the list container', () => {
  it.each([
    { entries: 0, cards: 0, empty: true, end: false },
    { entries: 9, cards: 9, empty: false, end: true },
    { entries: 10, cards: 10, empty: false, end: true },
    { entries: 11, cards: 10, empty: false, end: false },
  ])('shows $cards cards of $entries entries, empty state $empty, end text $end', async (c) => {
    await seedTexts(c.entries)
    const w = await mountView()
    expect(listState(w)).toEqual({ cards: c.cards, empty: c.empty, loading: false, end: c.end })
    if (c.entries > 0) expect(cardTexts(w)[0]).toBe(`entry ${c.entries}`)
  })

  it('shows the empty state text in English too', async () => {
    useLanguage().currentLanguage.value = (await import('../i18n/useLanguage')).languageList[1]
    const w = await mountView()
    expect(w.find('.empty').text()).toContain('暂无剪贴板记录')
  })

  it('loads nothing more when 10 entries filled the only page', async () => {
    await seedTexts(10)
    const w = await mountView()
    const before = pageSelects()
    await scrollToBottom(w)
    expect(pageSelects()).toBe(before)
    expect(listState(w).cards).toBe(10)
  })

  it('brings the eleventh entry with the next page, showing the spinner while it loads', async () => {
    await seedTexts(11)
    const w = await mountView()
    let release!: () => void
    selectGate = new Promise((r) => (release = r))
    await scrollToBottom(w)
    expect(listState(w)).toEqual({ cards: 10, empty: false, loading: true, end: false })
    expect(w.find('.loading-indicator').text()).toContain('数据加载中...')
    selectGate = null
    release()
    await settle()
    expect(listState(w)).toEqual({ cards: 11, empty: false, loading: false, end: true })
    expect(cardTexts(w)[10]).toBe('entry 1')
    expect(w.find('.no-more-indicator').text()).toBe('数据加载完毕')
  })

  it('asks for a failed page again on the next scroll instead of skipping it', async () => {
    await seedTexts(25)
    const w = await mountView()
    shell.failNext('plugin:sql|select', 'disk I/O error')
    await scrollToBottom(w)
    expect(shell.logMessages(5)).toContain('加载剪贴板项目失败:disk I/O error')
    expect(cards(w)).toHaveLength(10)
    await scrollToBottom(w)
    expect(cardTexts(w).slice(10)).toEqual([15, 14, 13, 12, 11, 10, 9, 8, 7, 6].map((i) => `entry ${i}`))
  })

  it('lands on the first page of the latest query when reloads come while a load runs', async () => {
    await seedTexts(3, 'a')
    await seedTexts(2, 'abc')
    const w = await mountView()
    press('f', { ctrlKey: true })
    await nextTick()
    let release!: () => void
    selectGate = new Promise((r) => (release = r))
    await typeSearch(w, 'a')
    await settle()
    await typeSearch(w, 'ab')
    await settle()
    await typeSearch(w, 'abc')
    await settle()
    selectGate = null
    release()
    await settle()
    expect(cardTexts(w)).toEqual(['abc2', 'abc1'])
    expect(listState(w).end).toBe(true)
  })

  it('goes back to its first page after a clipboard change while three pages are shown', async () => {
    await seedTexts(35)
    const w = await mountView()
    await scrollToBottom(w)
    await scrollToBottom(w)
    expect(cards(w)).toHaveLength(30)
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'fresh copy' })
    await settle()
    expect(cards(w)).toHaveLength(10)
    expect(cardTexts(w)[0]).toBe('fresh copy')
    expect(shell.logMessages(3)).toContain('监听复制状态变化')
  })
})

describe('a damaged history', () => {
  const KEPT = `${APP_DATA_DIR}/clipboard.db.damaged-2026-12-13_12-30-05`
  const toasts = () => [...document.querySelectorAll('.n-message__content')].map((m) => m.textContent)

  it('tells the user once where the damaged file was kept, and lists and records with the new database', async () => {
    window.__QM_LABEL__ = 'main'
    try {
      // As the SQL service does when its opening replaced the file: the event to the loading window, then the answer.
      shell.addService('sql', (command, args) => {
        if (command === 'load') shell.emitFromBackend('database-recovered', { db: args.db, kept: KEPT })
        return sql.handler(command, args)
      })
      const w = await mountView()
      expect(toasts()).toEqual([`剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：${KEPT}；从中找回 0 条记录`])
      expect(listState(w)).toEqual({ cards: 0, empty: true, loading: false, end: false })
      shell.emitFromBackend('clipboard-change', { type: 'text', content: 'after the damage' })
      await settle()
      expect(cardTexts(w)).toEqual(['after the damage'])
      expect(toasts()).toHaveLength(1)
    } finally {
      window.__QM_LABEL__ = undefined
    }
  })

  it('tells the user once how many entries a statement that met damage carried over, and lists the new file', async () => {
    window.__QM_LABEL__ = 'main'
    try {
      await seedTexts(3)
      const w = await mountView()
      expect(cardTexts(w)).toHaveLength(3)
      // As the SQL service does when a statement met the damage: the new file holds
      // what could be read (here two of the three), and every holding window is told.
      run('DELETE FROM clipboard_items WHERE id = 2')
      const recovered = { db: 'sqlite:clipboard.db', kept: KEPT, carried: { clipboard_items: 2, tags: 0, item_tags: 0 } }
      shell.emitFromBackend('database-recovered', recovered)
      await settle()
      expect(toasts()).toEqual([`剪贴板数据库已损坏，已新建数据库。损坏的文件保留为：${KEPT}；从中找回 2 条记录`])
      expect(cardTexts(w)).toHaveLength(2)
      shell.emitFromBackend('clipboard-change', { type: 'text', content: 'after the damage' })
      await settle()
      expect(cardTexts(w)[0]).toBe('after the damage')
      expect(toasts()).toHaveLength(1)
    } finally {
      window.__QM_LABEL__ = undefined
    }
  })

  it('shows nothing when the opening found the file sound', async () => {
    window.__QM_LABEL__ = 'main'
    try {
      await seedTexts(1)
      await mountView()
      expect(toasts()).toEqual([])
    } finally {
      window.__QM_LABEL__ = undefined
    }
  })
})

describe('the search box', () => {
  it('opens with Ctrl+F, focuses its field, filters as typed and clears on closing', async () => {
    await seedTexts(3, 'apple ')
    await seedTexts(2, 'pear ')
    const w = await mountView()
    const opened = press('f', { ctrlKey: true })
    await settle()
    expect(opened.defaultPrevented).toBe(true)
    expect(w.find('.search-container').exists()).toBe(true)
    expect(w.find('.clipboard-container-search').exists()).toBe(true)
    expect(document.activeElement?.id).toBe('search-input')
    await typeSearch(w, 'PEAR')
    await settle()
    expect(cardTexts(w)).toEqual(['pear 2', 'pear 1'])
    press('F', { ctrlKey: true })
    await settle()
    expect(w.find('.search-container').exists()).toBe(false)
    expect(cards(w)).toHaveLength(5)
  })

  it('searches at once when no load runs, and folds the texts typed during a load into one reload with the last', async () => {
    await seedTexts(3, 'apple ')
    await seedTexts(2, 'pear ')
    const w = await mountView()
    press('f', { ctrlKey: true })
    await settle()
    const loads = pageSelects()
    let release!: () => void
    selectGate = new Promise((r) => (release = r))
    await typeSearch(w, 'p')
    expect(pageSelects()).toBe(loads + 1)
    for (const text of ['pe', 'pea', 'pear']) await typeSearch(w, text)
    await settle()
    expect(pageSelects()).toBe(loads + 1)
    expect((w.find('#search-input').element as HTMLInputElement).value).toBe('pear')
    selectGate = null
    release()
    await settle()
    // The answer for "p" (apples and pears) never showed.
    expect(pageSelects()).toBe(loads + 2)
    expect(cardTexts(w)).toEqual(['pear 2', 'pear 1'])
    await typeSearch(w, 'pear 1')
    await nextTick()
    expect(pageSelects()).toBe(loads + 3)
    await settle()
    expect(cardTexts(w)).toEqual(['pear 1'])
  })

  it('never counts a search: a page reads one entry past its end to know whether more follow', async () => {
    await seedTexts(3, 'apple ')
    await seedTexts(12, 'pear ')
    const w = await mountView()
    const counts = () => shell.callsOf('plugin:sql|select').filter((a) => String(a.query).includes('COUNT(')).length
    press('f', { ctrlKey: true })
    await settle()
    await typeSearch(w, 'apple')
    await settle()
    expect(cardTexts(w)).toEqual(['apple 3', 'apple 2', 'apple 1'])
    expect(listState(w)).toEqual({ cards: 3, empty: false, loading: false, end: true })
    await typeSearch(w, 'pear')
    await settle()
    expect(cardTexts(w)).toEqual([12, 11, 10, 9, 8, 7, 6, 5, 4, 3].map((i) => `pear ${i}`))
    expect(listState(w)).toEqual({ cards: 10, empty: false, loading: false, end: false })
    await scrollToBottom(w)
    expect(cardTexts(w).slice(10)).toEqual(['pear 2', 'pear 1'])
    expect(listState(w)).toEqual({ cards: 12, empty: false, loading: false, end: true })
    expect(counts()).toBe(0)
  })

  it('closes with Escape when open and ignores Escape when closed', async () => {
    const w = await mountView()
    const loads = pageSelects()
    press('Escape')
    await settle()
    expect(w.find('.search-container').exists()).toBe(false)
    press('f', { ctrlKey: true })
    await nextTick()
    press('Escape')
    await settle()
    expect(w.find('.search-container').exists()).toBe(false)
    expect(pageSelects()).toBe(loads) // closing with an empty text reloads nothing
  })

  it.each([
    { keys: { ctrlKey: true, shiftKey: true }, key: 'f', opens: false },
    { keys: { ctrlKey: true, altKey: true }, key: 'f', opens: false },
    { keys: { ctrlKey: true, metaKey: true }, key: 'f', opens: false },
    { keys: {}, key: 'f', opens: false },
    { keys: { ctrlKey: true }, key: 'g', opens: false },
    { keys: { ctrlKey: true }, key: 'F', opens: true },
  ])('binding Ctrl+F: $key with $keys opens: $opens, default suppressed alike', async (c) => {
    const w = await mountView()
    const event = press(c.key, c.keys)
    await nextTick()
    expect(w.find('.search-container').exists()).toBe(c.opens)
    expect(event.defaultPrevented).toBe(c.opens)
  })

  it('follows the binding stored in the shortcut file, read once at the start', async () => {
    shortcutsFile({ search: { name: '搜索', key: ['alt', 'shift', 'space'] } })
    const w = await mountView()
    press('f', { ctrlKey: true })
    await nextTick()
    expect(w.find('.search-container').exists()).toBe(false)
    press(' ', { altKey: true, shiftKey: true })
    await nextTick()
    expect(w.find('.search-container').exists()).toBe(true)
  })

  it('does nothing when the search entry has no keys', async () => {
    shortcutsFile({ search: { name: '搜索', key: [] } })
    const w = await mountView()
    expect(press('f', { ctrlKey: true }).defaultPrevented).toBe(false)
    await nextTick()
    expect(w.find('.search-container').exists()).toBe(false)
  })
})

describe('an entry card', () => {
  it('pins to the top and unpins, the icon following', async () => {
    await seedTexts(3)
    const w = await mountView()
    await cardOf(w, 'entry 1').find('.pin-button').trigger('click')
    await settle()
    expect(cardTexts(w)).toEqual(['entry 1', 'entry 3', 'entry 2'])
    expect(cardOf(w, 'entry 1').find('[data-icon="UntopIcon"]').exists()).toBe(true)
    expect(cardOf(w, 'entry 3').find('[data-icon="TopIcon"]').exists()).toBe(true)
    await cardOf(w, 'entry 1').find('.pin-button').trigger('click')
    await settle()
    expect(cardTexts(w)).toEqual(['entry 3', 'entry 2', 'entry 1'])
  })

  it('deletes an image entry from its menu, and its file with it', async () => {
    await seedTexts(1)
    const path = await seedImage('20250101120000-x.png', 5_000)
    const w = await mountView()
    expect(w.find('.thumbnail').exists()).toBe(true)
    const image = cards(w)[0]
    await image.find('.more-button').trigger('click')
    await image.find('.dropdown-item.delete').trigger('click')
    await settle()
    expect(cards(w)).toHaveLength(1)
    expect(shell.files.has(path)).toBe(false)
  })

  it('shows a thumbnail from an object URL of the file, released once its entry leaves the list', async () => {
    const revoked = vi.spyOn(URL, 'revokeObjectURL')
    const made = vi.spyOn(URL, 'createObjectURL')
    await seedTexts(1)
    await seedImage('20250101120000-y.png', 5_000)
    const w = await mountView()
    await settle()
    const src = w.find('.thumbnail img').attributes('src')!
    expect(src).toMatch(/^blob:/)
    expect(made).toHaveBeenCalledTimes(1)
    const blob = made.mock.calls[0][0] as Blob
    expect(blob.type).toBe('image/png')
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(PNG)
    expect(made.mock.results[0].value).toBe(src)
    expect(revoked).not.toHaveBeenCalled()
    await cards(w)[0].find('.more-button').trigger('click')
    await cards(w)[0].find('.dropdown-item.delete').trigger('click')
    await settle()
    expect(revoked).toHaveBeenCalledWith(src)
  })

  it('draws an image as a picture of the card\'s width in device pixels, decoded once while its card stays', async () => {
    const graphics = fakeGraphics(1920, 1080)
    // The card's text column is 160 pixels wide; the window, wider, is not what a card draws across.
    vi.stubGlobal('innerWidth', 350)
    vi.stubGlobal('devicePixelRatio', 2)
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('content-paragraph') ? 160 : 0
    })
    const made = vi.spyOn(URL, 'createObjectURL')
    await seedImage('20250101120000-w.png', 5_000)
    const w = await mountView()
    await settle()
    const src = w.find('.thumbnail img').attributes('src')!
    // Only the scaled picture is given a URL: the file's bytes are not kept.
    expect(made.mock.results.map((r) => r.value)).toEqual([src])
    expect(await (made.mock.calls[0][0] as Blob).text()).toBe('320x180 of 320x180')
    expect(graphics.pictures[0].closed).toBe(true)
    for (const copy of ['one', 'two']) {
      shell.emitFromBackend('clipboard-change', { type: 'text', content: copy })
      await settle()
    }
    expect(cardTexts(w)).toEqual(['two', 'one'])
    expect(w.find('.thumbnail img').attributes('src')).toBe(src)
    expect(graphics.decoded).toHaveLength(1)
    expect(shell.logMessages(5)).toEqual([])
  })

  it('makes the picture again when the window widens its card, and not when it narrows it', async () => {
    const graphics = fakeGraphics(1920, 1080)
    let column = 160
    vi.stubGlobal('devicePixelRatio', 1)
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('content-paragraph') ? column : 0
    })
    const made = vi.spyOn(URL, 'createObjectURL')
    const revoked = vi.spyOn(URL, 'revokeObjectURL')
    await seedImage('20250101120000-w.png', 5_000)
    const w = await mountView()
    await settle()
    const narrow = w.find('.thumbnail img').attributes('src')!
    column = 240
    window.dispatchEvent(new Event('resize'))
    await settle()
    const wide = w.find('.thumbnail img').attributes('src')!
    expect(wide).not.toBe(narrow)
    expect(await (made.mock.calls.at(-1)![0] as Blob).text()).toBe('240x135 of 240x135')
    expect(revoked).toHaveBeenCalledWith(narrow)
    column = 200
    window.dispatchEvent(new Event('resize'))
    await settle()
    expect(w.find('.thumbnail img').attributes('src')).toBe(wide)
    expect(graphics.decoded).toHaveLength(2)
  })

  it('keeps the card of an entry that did not change when the list reloads', async () => {
    await seedTexts(3)
    const w = await mountView()
    const before = cardOf(w, 'entry 1').element
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'fresh copy' })
    await settle()
    expect(cardTexts(w)).toEqual(['fresh copy', 'entry 3', 'entry 2', 'entry 1'])
    expect(cardOf(w, 'entry 1').element).toBe(before)
  })

  it('shows the reloaded list from its top, as a list made anew would', async () => {
    await seedTexts(25)
    const w = await mountView()
    await scrollToBottom(w)
    const container = w.find('.infinite-scroll .n-scrollbar-container').element as HTMLElement
    container.scrollTop = 900
    shell.emitFromBackend('clipboard-change', { type: 'text', content: 'fresh copy' })
    await settle()
    expect(cardTexts(w)[0]).toBe('fresh copy')
    expect((w.find('.infinite-scroll .n-scrollbar-container').element as HTMLElement).scrollTop).toBe(0)
  })

  it('opens one menu at a time and closes it on a click outside menus and action buttons', async () => {
    await seedTexts(2)
    const w = await mountView()
    const menus = () => w.findAll('.dropdown-menu')
    const [first, second] = cards(w)
    await first.find('.more-button').trigger('click')
    expect(menus()).toHaveLength(1)
    await first.find('.more-button').trigger('click')
    expect(menus()).toHaveLength(0)
    await first.find('.more-button').trigger('click')
    await second.find('.more-button').trigger('click')
    expect(menus()).toHaveLength(1)
    expect(second.find('.dropdown-menu').exists()).toBe(true)
    await first.find('.pin-button').trigger('click') // an action button: the menu stays
    expect(menus()).toHaveLength(1)
    await settle()
    await w.find('.card-title').trigger('click')
    expect(menus()).toHaveLength(0)
  })

  it('mounts only the cards near the view as the user scrolls, spacers keeping the scroll range of all', async () => {
    viewHeight(500)
    await seedTexts(65)
    const w = await mountView()
    for (let page = 0; page < 6; page++) await scrollToBottom(w)
    // Cards of the estimated height: those within the overscan of the view are mounted.
    const reach = (top: number) => ({
      first: Math.max(0, Math.floor((top - CARD_OVERSCAN_PX) / CARD_HEIGHT_ESTIMATE)),
      last: Math.min(64, Math.ceil((top + 500 + CARD_OVERSCAN_PX) / CARD_HEIGHT_ESTIMATE) - 1),
    })
    for (const top of [0, 3000, 65 * CARD_HEIGHT_ESTIMATE - 500, 0]) {
      await scrollTo(w, top)
      const { first, last } = reach(top)
      expect(cardTexts(w)).toEqual(Array.from({ length: last - first + 1 }, (_, i) => `entry ${65 - first - i}`))
      expect(spacers(w)).toEqual([first * CARD_HEIGHT_ESTIMATE, (64 - last) * CARD_HEIGHT_ESTIMATE])
    }
    expect(pageSelects()).toBeGreaterThan(0)
    expect(listState(w)).toMatchObject({ end: true, loading: false })
  })

  it("keeps a card's open menu while the card is scrolled away and back", async () => {
    viewHeight(500)
    await seedTexts(40)
    const w = await mountView()
    for (let page = 0; page < 3; page++) await scrollToBottom(w)
    await cardOf(w, 'entry 39').find('.more-button').trigger('click')
    await scrollTo(w, 3500)
    expect(cardTexts(w)).not.toContain('entry 39')
    expect(w.findAll('.dropdown-menu')).toHaveLength(0)
    await scrollTo(w, 0)
    expect(cardOf(w, 'entry 39').find('.dropdown-menu').exists()).toBe(true)
    expect(w.findAll('.dropdown-menu')).toHaveLength(1)
  })

  it('releases the image of a card scrolled out of reach, and reads it again when it comes back', async () => {
    const revoked = vi.spyOn(URL, 'revokeObjectURL')
    const made = vi.spyOn(URL, 'createObjectURL')
    viewHeight(500)
    await seedImage('20250101120000-z.png', 1)
    await seedTexts(30)
    const w = await mountView()
    for (let page = 0; page < 3; page++) await scrollToBottom(w)
    await scrollTo(w, 0)
    expect(w.find('.thumbnail').exists()).toBe(false)
    expect(made).not.toHaveBeenCalled()
    await scrollTo(w, 31 * CARD_HEIGHT_ESTIMATE - 500)
    await settle()
    const src = w.find('.thumbnail img').attributes('src')!
    expect(made.mock.results.map((r) => r.value)).toEqual([src])
    await scrollTo(w, 0)
    expect(revoked).toHaveBeenCalledWith(src)
    await scrollTo(w, 31 * CARD_HEIGHT_ESTIMATE - 500)
    await settle()
    expect(made).toHaveBeenCalledTimes(2)
    expect(w.find('.thumbnail img').attributes('src')).toBe(made.mock.results[1].value)
  })

  it('copies a text back on a double-click and hides the window unless fixed', async () => {
    await seedTexts(2)
    const w = await mountView()
    await cardOf(w, 'entry 2').trigger('dblclick')
    await settle()
    expect(shell.clipboard).toEqual({ type: 'text', text: 'entry 2' })
    expect(hides()).toBe(1)
    await w.find('.fixation-button').trigger('click')
    expect(useListFixedListen(pinia).state).toBe(1)
    await cardOf(w, 'entry 1').trigger('dblclick')
    await settle()
    expect(shell.clipboard).toEqual({ type: 'text', text: 'entry 1' })
    expect(hides()).toBe(1)
  })

  it('copies an image back by its file and keeps the placeholder when the file is gone', async () => {
    await seedImage('kept.png', 2_000)
    await seedImage('gone.png', 1_000, false)
    const w = await mountView()
    expect(cards(w)[1].find('[data-icon="ImageFiledIcon"]').exists()).toBe(true)
    expect(shell.logMessages(5).some((m) => m.startsWith('加载图片失败:'))).toBe(true)
    await cards(w)[0].trigger('dblclick')
    await settle()
    expect(shell.clipboard).toEqual({ type: 'image', bytes: PNG })
  })
})

describe('the tag rail', () => {
  async function railFixture() {
    await seedTexts(4)
    const work = await seedTag('work', '#000000', 1, 'entry 1', 'entry 2')
    const home = await seedTag('home', 'rgba(255, 255, 0, 1)', 2, 'entry 2')
    const w = await mountView()
    return { w, work, home }
  }
  const tab = (w: VueWrapper, id: number) => w.find(`.tag-item[data-tag-id="${id}"]`)

  it('shows the tags oldest first; a click filters, a second click lifts it, another tab switches', async () => {
    const { w, work, home } = await railFixture()
    expect(w.findAll('.tag-item .tag-name').map((n) => n.text())).toEqual(['work', 'home'])
    expect(tab(w, work).find('.tag-name').attributes('style')).toContain('rgba(255, 255, 255, 1)')
    await tab(w, work).trigger('click')
    await settle()
    expect(cardTexts(w)).toEqual(['entry 2', 'entry 1'])
    expect(tab(w, work).classes()).toContain('tag-selected')
    await tab(w, home).trigger('click')
    await settle()
    expect(cardTexts(w)).toEqual(['entry 2'])
    await tab(w, home).trigger('click')
    await settle()
    expect(cards(w)).toHaveLength(4)
    expect(w.findAll('.tag-selected')).toHaveLength(0)
  })

  it('narrows the selected tag by the search text', async () => {
    const { w, work } = await railFixture()
    await tab(w, work).trigger('click')
    press('f', { ctrlKey: true })
    await nextTick()
    await typeSearch(w, '2')
    await settle()
    expect(cardTexts(w)).toEqual(['entry 2'])
  })

  it('binds an entry dropped on a tab it lacks, closing the menu and showing the chip', async () => {
    const { w, work, home } = await railFixture()
    const card = () => cardOf(w, 'entry 1')
    await card().find('.more-button').trigger('click')
    const dataTransfer = new DataTransfer()
    await card().find('.dropdown-item.drag').trigger('dragstart', { dataTransfer })
    expect(dataTransfer.getData('text/plain')).toBe('1') // "entry 1" was stored first
    expect(tab(w, work).classes()).toContain('tag-disabled')
    expect(tab(w, home).classes()).toContain('tag-expanded')
    // The tab accepts the drop at its dragenter: a drop can follow it before any dragover.
    const enter = new Event('dragenter', { cancelable: true })
    tab(w, home).element.dispatchEvent(enter)
    await nextTick()
    expect(enter.defaultPrevented).toBe(true)
    expect(tab(w, home).classes()).toContain('tag-dragging-over')
    await tab(w, home).trigger('drop')
    await settle()
    expect(w.findAll('.dropdown-menu')).toHaveLength(0)
    expect(card().findAll('.item-tag-name').map((n) => n.text()).sort()).toEqual(['home', 'work'])
    expect(w.findAll('.tag-expanded, .tag-disabled, .tag-dragging-over')).toHaveLength(0)
  })

  it('binds nothing when the drag ends outside every tab, or comes from outside the page', async () => {
    const { w, home } = await railFixture()
    const card = () => cardOf(w, 'entry 3')
    await card().find('.more-button').trigger('click')
    await card().find('.dropdown-item.drag').trigger('dragstart', { dataTransfer: new DataTransfer() })
    await tab(w, home).trigger('dragenter')
    await tab(w, home).trigger('dragleave', { relatedTarget: document.body })
    expect(tab(w, home).classes()).not.toContain('tag-dragging-over')
    await card().find('.dropdown-item.drag').trigger('dragend')
    expect(w.findAll('.tag-expanded')).toHaveLength(0)
    await tab(w, home).trigger('dragenter')
    await tab(w, home).trigger('drop')
    await settle()
    expect(tab(w, home).classes()).not.toContain('tag-dragging-over')
    expect(card().find('.card-tags').exists()).toBe(false)
  })

  it('keeps the dragged card mounted while the list scrolls under the drag, until the drag ends', async () => {
    viewHeight(500)
    await seedTexts(40)
    await seedTag('work', '#000000', 1)
    const w = await mountView()
    for (let page = 0; page < 3; page++) await scrollToBottom(w)
    const card = () => cardOf(w, 'entry 40')
    await card().find('.more-button').trigger('click')
    await card().find('.dropdown-item.drag').trigger('dragstart', { dataTransfer: new DataTransfer() })
    const dragged = card().find('.dropdown-item.drag').element
    await scrollTo(w, 3500)
    expect(dragged.isConnected).toBe(true)
    expect(w.findAll('.tag-expanded')).toHaveLength(1)
    dragged.dispatchEvent(new Event('dragend', { bubbles: true }))
    await settle()
    expect(w.findAll('.tag-expanded')).toHaveLength(0)
    expect(dragged.isConnected).toBe(false)
    expect(cardTexts(w)).not.toContain('entry 40')
  })

  it('keeps the menu open when the tag was deleted meanwhile', async () => {
    const { w, home } = await railFixture()
    run('DELETE FROM tags WHERE id = ?', home)
    const card = () => cardOf(w, 'entry 3')
    await card().find('.more-button').trigger('click')
    await card().find('.dropdown-item.drag').trigger('dragstart', { dataTransfer: new DataTransfer() })
    await tab(w, home).trigger('drop')
    await settle()
    expect(w.findAll('.dropdown-menu')).toHaveLength(1)
    expect(shell.logMessages(5).filter((m) => m.includes('标签不存在'))).toEqual([])
  })

  it('follows "reload-tags", and a deleted selected tag gives the full list back', async () => {
    const { w, work } = await railFixture()
    await tab(w, work).trigger('click')
    await settle()
    expect(cards(w)).toHaveLength(2)
    run('DELETE FROM tags WHERE id = ?', work)
    shell.emitFromBackend('reload-tags', null)
    await settle()
    expect(w.findAll('.tag-item .tag-name').map((n) => n.text())).toEqual(['home'])
    expect(cards(w)).toHaveLength(4)
  })
})

describe('the window duties', () => {
  it('hides on focus loss unless fixed, and the unfix button brings hiding back', async () => {
    const w = await mountView()
    shell.emitFromBackend('window://blur', null)
    await settle()
    expect(hides()).toBe(1)
    await w.find('.fixation-button').trigger('click')
    shell.emitFromBackend('window://blur', null)
    await settle()
    expect(hides()).toBe(1)
    await w.find('.unfixation-button').trigger('click')
    shell.emitFromBackend('window://blur', null)
    await settle()
    expect(hides()).toBe(2)
    expect(shell.logMessages(3)).toContain('窗口失焦自动隐藏')
  })

  it('does not hide for the focus the window manager holds while the bar moves the window', async () => {
    const w = await mountView()
    const blur = async () => {
      shell.emitFromBackend('window://blur', null)
      await settle()
    }
    await w.find('#title-bar').trigger('mousedown', { button: 0, detail: 1 })
    await blur()
    expect(hides()).toBe(0)
    window.dispatchEvent(new FocusEvent('focus')) // the window manager let go
    await blur()
    expect(hides()).toBe(1)
    await w.find('#title-bar').trigger('mousedown', { button: 0, detail: 1 })
    document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true })) // a press that moved nothing
    await blur()
    expect(hides()).toBe(2)
    await w.find('#hide-button-img').trigger('mousedown', { button: 0, detail: 1 }) // buttons move nothing
    await blur()
    expect(hides()).toBe(3)
  })

  it('registers Super+C, whose every message shows and focuses the window', async () => {
    await mountView()
    const [registration] = shell.callsOf('plugin:global-shortcut|register')
    expect(registration.shortcuts).toEqual(['Super+C'])
    expect(shell.logMessages(3)).toEqual(expect.arrayContaining(['注册快捷键：Super+C', '快捷键未注册，注册快捷键']))
    const { deliverChannelMessage, channelIdOf } = await import('../platform/bridge')
    deliverChannelMessage(channelIdOf(registration.handler)!, { shortcut: 'Super+C', id: 1, state: 'Pressed' })
    await settle()
    expect(shell.windowActions.map((a) => a.command)).toEqual(['show', 'set_focus'])
  })

  it('registers nothing and logs nothing for an empty wake-up key list', async () => {
    shortcutsFile({ wakeUpRoutine: { name: '唤醒程序', key: [] } })
    await mountView()
    expect(shell.callsOf('plugin:global-shortcut|is_registered')).toHaveLength(0)
    expect(shell.logMessages().filter((m) => m.startsWith('注册快捷键'))).toEqual([])
  })

  it('keeps the rest of the start when the wake-up combination is held elsewhere', async () => {
    shell.failNext('plugin:global-shortcut|register', 'shortcut Super+C is held by another application')
    await seedTexts(1)
    const w = await mountView()
    expect(shell.logMessages(5)).toContain('初始化失败:shortcut Super+C is held by another application')
    expect(shell.listenerCount('reload-tags')).toBe(1)
    press('f', { ctrlKey: true })
    await nextTick()
    expect(w.find('.search-container').exists()).toBe(true)
  })

  it('takes a new wake-up combination over from the settings page', async () => {
    await mountView()
    shell.emitFromBackend('wake-up-changed', { accelerator: 'Ctrl+Shift+K', previous: 'Super+C' })
    await settle()
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toEqual([{ shortcuts: ['Super+C'] }])
    expect(shell.callsOf('plugin:global-shortcut|register').map((a) => a.shortcuts)).toEqual([
      ['Super+C'],
      ['Ctrl+Shift+K'],
    ])
    expect([...shortcuts.keys()]).toEqual(['Ctrl+Shift+K'])
  })

  it('opens the settings and about windows when the tray asks', async () => {
    await mountView()
    shell.emitFromBackend('open-settings', '')
    shell.emitFromBackend('open-about', '')
    await settle()
    expect(shell.createdWindows.map((o) => [o.label, o.url, o.width, o.height])).toEqual([
      ['settings', '/settings', 650, 500],
      ['about', '/about', 350, 270],
    ])
  })

  it('releases its subscriptions and document handlers when it goes', async () => {
    const w = await mountView()
    w.unmount()
    wrapper = null
    await settle()
    for (const event of ['clipboard-change', 'window://blur', 'open-settings', 'open-about', 'reload-tags']) {
      expect(shell.listenerCount(event)).toBe(0)
    }
    expect(press('f', { ctrlKey: true }).defaultPrevented).toBe(false)
  })
})

describe('the window menu', () => {
  const openMenu = async (w: VueWrapper, label: string) => {
    await w.findAll('.navbar-link').find((a) => a.text() === label)!.trigger('click')
  }
  const row = (w: VueWrapper, label: string) => w.findAll('.submenu-link').find((a) => a.text().trim() === label)!

  it('clears the history: images folder gone, tags kept, empty state shown', async () => {
    await seedTexts(2)
    await seedImage('a.png', 3_000)
    await seedTag('keep', '#fff', 1, 'entry 1')
    const w = await mountView()
    await openMenu(w, '数据')
    expect(w.findAll('.submenu-link').map((a) => a.text())).toEqual(['标签管理', '清空剪贴板'])
    await row(w, '清空剪贴板').trigger('click')
    await settle()
    expect(listState(w).empty).toBe(true)
    expect([...shell.files.keys()].filter((p) => p.startsWith(IMAGES))).toEqual([])
    expect(w.findAll('.tag-item')).toHaveLength(1)
    expect(document.body.textContent).toContain('清空历史记录成功')
  })

  it('switches the theme from its row and moves the check mark', async () => {
    const w = await mountView()
    await openMenu(w, '主题')
    await row(w, '深色').trigger('click')
    await settle()
    expect(useTheme().currentThemeId.value).toBe('dark')
    expect(document.documentElement.style.getPropertyValue('--theme-background')).toBe('rgba(20,20,20,1)')
    expect(shell.logMessages(3)).toContain('切换主题:dark')
    await openMenu(w, '主题')
    const checked = w.findAll('.submenu-link').filter((a) => a.find('.checked-icon').exists())
    expect(checked.map((a) => a.text().trim())).toEqual(['深色'])
  })

  it('opens the fixed-size about window from "关于" and does nothing on "检查更新"', async () => {
    const w = await mountView()
    await openMenu(w, '帮助')
    await row(w, '检查更新').trigger('click')
    await openMenu(w, '帮助')
    await row(w, '关于').trigger('click')
    await settle()
    expect(shell.createdWindows).toHaveLength(1)
    expect(shell.createdWindows[0]).toMatchObject({
      label: 'about',
      url: '/about',
      width: 350,
      height: 270,
      resizable: false,
      alwaysOnTop: true,
      visible: true,
    })
  })

  it('relabels everything at once when the language changes', async () => {
    const w = await mountView()
    await openMenu(w, '程序')
    const { languageList } = await import('../i18n/useLanguage')
    useLanguage().currentLanguage.value = languageList[1]
    await nextTick()
    expect(w.findAll('.navbar-link').map((a) => a.text())).toEqual(['Program', 'Data', 'Themes', 'Help'])
    expect(w.findAll('.submenu-link').map((a) => a.text())).toEqual(['Settings', 'Reload', 'Exit'])
    expect(w.find('.window-title').text()).toBe('Clipboard')
  })

  it('shows the loading messages of restart and exit in Chinese and asks the platform', async () => {
    const w = await mountView()
    await openMenu(w, '程序')
    await row(w, '重新加载').trigger('click')
    await settle()
    expect(shell.callsOf('plugin:process|restart')).toHaveLength(1)
    expect(document.body.textContent).toContain('正在重新加载应用程序...')
    await openMenu(w, '程序')
    await row(w, '关闭').trigger('click')
    await settle()
    expect(shell.callsOf('plugin:process|exit')).toEqual([{ code: 0 }])
    expect(document.body.textContent).toContain('正在关闭应用程序...')
  })
})

vi.setConfig({ testTimeout: 15_000 })
