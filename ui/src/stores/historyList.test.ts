import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { FakeShell } from '../platform/testing/fakeShell'
import { createSqliteService, type SqliteService } from '../platform/testing/sqliteService'
import { DatabaseService } from '../services/databaseService'
import { useHistoryListStore } from './historyList'

let sql: SqliteService

beforeEach(() => {
  DatabaseService.discardInstance()
  sql = createSqliteService()
  new FakeShell().addService('sql', sql.handler).install()
})

afterEach(() => {
  setTransport(null)
  sql.dispose()
})

/** Texts "entry 1" .. "entry n" through the service, the last the most recent; entry 2 tagged "work". */
async function seed(count: number): Promise<number> {
  const db = await DatabaseService.getInstance()
  for (let i = 1; i <= count; i++) await db.saveClipboardItem(`entry ${i}`)
  await db.addTag('work', '#fff')
  const [tag] = await db.getAllTags()
  const [entry] = (await db.itemsPage('entry 2', null, 1, 10)).filter((item) => item.content === 'entry 2')
  await db.bindItemToTag(entry.id, tag.id)
  return tag.id
}

const contents = () => useHistoryListStore().clipboardItems.map((item) => item.content)

describe('the history list store', () => {
  it('is one list per window: a fresh Pinia starts empty, the first window keeps its entries', async () => {
    await seed(3)
    const first = createPinia()
    setActivePinia(first)
    await useHistoryListStore().loadClipboardItems()
    expect(contents()).toEqual(['entry 3', 'entry 2', 'entry 1'])
    expect(useHistoryListStore().pagination.hasMore).toBe(false)

    setActivePinia(createPinia())
    expect(contents()).toEqual([])
    expect(useHistoryListStore().searchText).toBe('')

    setActivePinia(first)
    expect(contents()).toEqual(['entry 3', 'entry 2', 'entry 1'])
  })

  it('loads with the tag the attached view selected and tells it of each first page', async () => {
    const tagId = await seed(3)
    setActivePinia(createPinia())
    const list = useHistoryListStore()
    let selected: number | null = tagId
    let firstPages = 0
    list.attachView({ selectedTagId: () => selected, onFirstPage: () => firstPages++ })
    await list.loadClipboardItems()
    expect(contents()).toEqual(['entry 2'])
    selected = null
    await list.loadClipboardItems()
    expect(contents()).toEqual(['entry 3', 'entry 2', 'entry 1'])
    expect(firstPages).toBe(2)
  })
})
