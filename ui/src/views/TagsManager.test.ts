import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { mountPage, toasts } from '../components/settings/testing'
import { listen, setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { createSqliteService, type SqliteService } from '../platform/testing/sqliteService'
import { DatabaseService } from '../services/databaseService'
import TagsManager from './TagsManager.vue'

let shell: FakeShell
let sql: SqliteService
let wrapper: VueWrapper | null = null
let clock = 1_000

beforeEach(() => {
  setActivePinia(createPinia())
  DatabaseService.discardInstance()
  sql = createSqliteService()
  shell = new FakeShell().addService('sql', sql.handler).install()
  clock = 1_000
  vi.spyOn(Date, 'now').mockImplementation(() => (clock += 10))
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  setTransport(null)
  sql.dispose()
})

/** Tags stored before the window opens, in creation order. */
async function seed(...tags: [string, string | null][]): Promise<void> {
  const db = await DatabaseService.getInstance()
  for (const [name, color] of tags) await db.addTag(name, color)
}

function storedTags(): { id: number; name: string; color: string | null }[] {
  const db = sql.open()
  try {
    return db.prepare('SELECT id, name, color FROM tags ORDER BY created_at').all() as any[]
  } finally {
    db.close()
  }
}

async function openWindow(): Promise<VueWrapper> {
  wrapper = mountPage(TagsManager)
  await settle()
  return wrapper
}

const listed = (w: VueWrapper) => w.findAll('.tag-item-name').map((n) => n.text())
const item = (w: VueWrapper, name: string) => w.findAll('.tag-item').find((i) => i.find('.tag-item-name').text() === name)!
const panelTitle = (w: VueWrapper) => w.find('.panel-header h3').text()
const panelOpen = (w: VueWrapper) => w.find('.tag-detail-panel').classes().includes('panel-visible')
const nameInput = (w: VueWrapper) => w.find('[data-test="tag-name"] input')

async function click(w: VueWrapper, selector: string): Promise<void> {
  await w.find(selector).trigger('click')
  await settle()
}

async function typeName(w: VueWrapper, name: string): Promise<void> {
  await nameInput(w).setValue(name)
  await settle()
}

async function typeFilter(w: VueWrapper, text: string): Promise<void> {
  await w.find('[data-test="filter"] input').setValue(text)
  await settle()
}

/** Listens for "reload-tags" the way the history window does. */
async function countReloads(): Promise<() => number> {
  let count = 0
  await listen('reload-tags', () => count++)
  return () => count
}

describe('the list', () => {
  it('shows every tag oldest first, with the empty-state placeholder when there is none', async () => {
    let w = await openWindow()
    expect(w.find('.n-empty').text()).toContain('无数据')
    wrapper!.unmount()
    await seed(['work', '#ff0000'], ['home', null])
    w = await openWindow()
    expect(listed(w)).toEqual(['work', 'home'])
    expect(w.find('.n-empty').exists()).toBe(false)
  })

  it('filters by a substring in any letter case over all tags; an emptied field shows all again', async () => {
    await seed(['Alpha', null], ['beta', null], ['GAMMA', null], ['delta', null])
    const w = await openWindow()
    await typeFilter(w, 'A')
    expect(listed(w)).toEqual(['Alpha', 'beta', 'GAMMA', 'delta'])
    await typeFilter(w, 'mm')
    expect(listed(w)).toEqual(['GAMMA'])
    // Deleting characters widens the match again.
    await typeFilter(w, 'm')
    expect(listed(w)).toEqual(['GAMMA'])
    await typeFilter(w, 'zz')
    expect(w.find('.n-empty').exists()).toBe(true)
    await typeFilter(w, '')
    expect(listed(w)).toEqual(['Alpha', 'beta', 'GAMMA', 'delta'])
  })

  it('reports a list that cannot be loaded', async () => {
    shell.failNext('plugin:sql|select', 'database is locked')
    await openWindow()
    expect(toasts()).toEqual(['error: 加载标签列表失败'])
    expect(console.error).toHaveBeenCalledWith('加载标签失败', 'database is locked')
  })
})

describe('the panel', () => {
  it('the toggle opens it for adding with the defaults, and closes it again without a highlight', async () => {
    await seed(['work', '#ff0000'])
    const w = await openWindow()
    await click(w, '[data-test="toggle-panel"]')
    expect(panelOpen(w)).toBe(true)
    expect(panelTitle(w)).toBe('添加标签')
    expect((nameInput(w).element as HTMLInputElement).value).toBe('')
    expect(w.findComponent({ name: 'ColorPicker' }).props('value')).toBe('rgba(128, 128, 128, 1)')
    expect(w.find('.toggle-icon-container').classes()).toContain('unfold')
    await click(w, '[data-test="toggle-panel"]')
    expect(panelOpen(w)).toBe(false)
    expect(w.findAll('.tag-item-active')).toHaveLength(0)
  })

  it('a click on a tag opens it for editing and highlights it; the add icon switches to adding', async () => {
    await seed(['work', '#ff0000'], ['home', '#00ff00'])
    const w = await openWindow()
    await item(w, 'home').trigger('click')
    await settle()
    expect(panelTitle(w)).toBe('编辑标签')
    expect((nameInput(w).element as HTMLInputElement).value).toBe('home')
    expect(w.findComponent({ name: 'ColorPicker' }).props('value')).toBe('#00ff00')
    expect(item(w, 'home').classes()).toContain('tag-item-active')
    await click(w, '[data-test="start-add"]')
    expect(panelOpen(w)).toBe(true)
    expect(panelTitle(w)).toBe('添加标签')
    expect((nameInput(w).element as HTMLInputElement).value).toBe('')
  })

  it('Cancel in edit mode closes the panel and keeps the highlight', async () => {
    await seed(['work', null])
    const w = await openWindow()
    await item(w, 'work').trigger('click')
    await settle()
    await click(w, '[data-test="cancel"]')
    expect(panelOpen(w)).toBe(false)
    expect(item(w, 'work').classes()).toContain('tag-item-active')
  })
})

describe('saving', () => {
  it('adds a tag, closes the panel, shows every tag and tells every window', async () => {
    await seed(['work', null])
    const w = await openWindow()
    const reloads = await countReloads()
    await typeFilter(w, 'wor')
    await click(w, '[data-test="toggle-panel"]')
    await typeName(w, 'urgent')
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual(['success: 保存成功'])
    expect(storedTags().map((t) => [t.name, t.color])).toEqual([
      ['work', null],
      ['urgent', 'rgba(128, 128, 128, 1)'],
    ])
    expect(panelOpen(w)).toBe(false)
    expect(listed(w)).toEqual(['work', 'urgent'])
    expect((w.find('[data-test="filter"] input').element as HTMLInputElement).value).toBe('wor')
    expect(reloads()).toBe(1)
  })

  it('renames and recolours a tag, which keeps its place', async () => {
    await seed(['a', null], ['b', null], ['c', null])
    const w = await openWindow()
    await item(w, 'b').trigger('click')
    await settle()
    await typeName(w, 'bee')
    w.findComponent({ name: 'ColorPicker' }).vm.$emit('update:value', '#123456FF')
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual(['success: 更新成功'])
    expect(storedTags().map((t) => [t.name, t.color])).toEqual([
      ['a', null],
      ['bee', '#123456FF'],
      ['c', null],
    ])
    expect(listed(w)).toEqual(['a', 'bee', 'c'])
  })

  it.each([
    ['blanks only', '   '],
    ['empty', ''],
  ])('refuses a name that is %s with a warning, storing nothing', async (_case, name) => {
    const w = await openWindow()
    const reloads = await countReloads()
    await click(w, '[data-test="toggle-panel"]')
    await typeName(w, name)
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual(['warning: 标签名称不能为空'])
    expect(storedTags()).toEqual([])
    expect(panelOpen(w)).toBe(true)
    expect(reloads()).toBe(0)
  })

  it.each([
    // typed name, stored names, the failure toast, whether in edit mode
    ['work', ['work'], 'error: 保存失败', false],
    ['  work ', ['  work '], 'error: 保存失败', false],
    ['work', ['work', 'home'], 'error: 更新失败', true],
  ])('refuses the duplicate name %j (stored %j): %s, panel kept as typed', async (typed, stored, toast, editing) => {
    await seed(...stored.map((name) => [name, null] as [string, null]))
    const w = await openWindow()
    if (editing) await item(w, 'home').trigger('click')
    else await click(w, '[data-test="toggle-panel"]')
    await settle()
    await typeName(w, typed)
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual([toast])
    expect(storedTags().map((t) => t.name)).toEqual(stored)
    expect(panelOpen(w)).toBe(true)
    expect((nameInput(w).element as HTMLInputElement).value).toBe(typed)
    expect(console.error).toHaveBeenCalledWith('操作标签失败', expect.anything())
  })

  it.each([
    // stored names, the tag renamed (none: a new tag), typed name, names stored afterwards, toast
    [[], null, '  Spaced  ', ['  Spaced  '], 'success: 保存成功'],
    [['  Spaced  '], null, ' Spaced', ['  Spaced  ', ' Spaced'], 'success: 保存成功'],
    [['Spaced'], null, 'Spaced\t', ['Spaced', 'Spaced\t'], 'success: 保存成功'],
    [[' work '], null, 'work', [' work ', 'work'], 'success: 保存成功'],
    [['work', 'home'], 'home', ' work', ['work', ' work'], 'success: 更新成功'],
  ])('stores a name as typed, blanks at its ends included (stored %j)', async (stored, renamed, typed, after, toast) => {
    await seed(...stored.map((name) => [name, null] as [string, null]))
    const w = await openWindow()
    if (renamed) await item(w, renamed).trigger('click')
    else await click(w, '[data-test="toggle-panel"]')
    await settle()
    await typeName(w, typed)
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual([toast])
    expect(storedTags().map((t) => t.name)).toEqual(after)
    expect(panelOpen(w)).toBe(false)
  })

  it('keeps the name when only the colour changes', async () => {
    await seed(['work', null])
    const w = await openWindow()
    await item(w, 'work').trigger('click')
    await settle()
    w.findComponent({ name: 'ColorPicker' }).vm.$emit('update:value', 'hsla(0, 0%, 0%, 1)')
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual(['success: 更新成功'])
    expect(storedTags().map((t) => [t.name, t.color])).toEqual([['work', 'hsla(0, 0%, 0%, 1)']])
  })

  it('reports a failed database write and keeps the panel', async () => {
    const w = await openWindow()
    await click(w, '[data-test="toggle-panel"]')
    await typeName(w, 'x')
    shell.failNext('plugin:sql|execute', 'disk I/O error')
    await click(w, '[data-test="save-tag"]')
    expect(toasts()).toEqual(['error: 保存失败'])
    expect(panelOpen(w)).toBe(true)
  })
})

describe('deleting', () => {
  it('deletes at once, without opening the tag, and tells every window', async () => {
    await seed(['work', null], ['home', null])
    const w = await openWindow()
    const reloads = await countReloads()
    await item(w, 'work').find('[data-test="delete-tag"]').trigger('click')
    await settle()
    expect(toasts()).toEqual(['success: 删除成功'])
    expect(storedTags().map((t) => t.name)).toEqual(['home'])
    expect(listed(w)).toEqual(['home'])
    expect(panelOpen(w)).toBe(false)
    expect(reloads()).toBe(1)
  })

  it('closes the panel when the deleted tag is open in it, and only then', async () => {
    await seed(['work', null], ['home', null], ['car', null])
    const w = await openWindow()
    await item(w, 'home').trigger('click')
    await settle()
    await item(w, 'work').find('[data-test="delete-tag"]').trigger('click')
    await settle()
    expect(panelOpen(w)).toBe(true)
    expect(item(w, 'home').classes()).toContain('tag-item-active')
    await item(w, 'home').find('[data-test="delete-tag"]').trigger('click')
    await settle()
    expect(panelOpen(w)).toBe(false)
    expect(w.findAll('.tag-item-active')).toHaveLength(0)
  })

  it('reports a failed deletion and leaves list and panel as they were', async () => {
    await seed(['work', null])
    const w = await openWindow()
    await click(w, '[data-test="toggle-panel"]')
    shell.failNext('plugin:sql|execute', 'database is locked')
    await item(w, 'work').find('[data-test="delete-tag"]').trigger('click')
    await settle()
    expect(toasts()).toEqual(['error: 删除失败'])
    expect(listed(w)).toEqual(['work'])
    expect(panelOpen(w)).toBe(true)
    expect(console.error).toHaveBeenCalledWith('删除标签失败', 'database is locked')
  })
})
