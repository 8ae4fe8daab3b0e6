// The history database "clipboard.db": schema, entries and tags. Every SQL
// statement of the program is here. Each page has one service object.

import { currentWindowLabel, errorMessage, listen } from '../platform/bridge'
import { sqlCommands, type SqlValue } from '../platform/commands'
import * as log from '../platform/log'
import { ImageFileService } from './imageFileService'
import { passingFailure, retryWhilePassing } from './saveRetry'

export const DB_CONNECTION = 'sqlite:clipboard.db'

/** Sent by the SQL service to the window whose load found the file damaged, before the load answers. */
export const DATABASE_RECOVERED = 'database-recovered'

export interface DatabaseRecovered {
  db: string
  /** Where the damaged file was kept. */
  kept: string
  /** Rows carried over from the damaged file into the new one, by table. */
  carried?: Record<string, number>
}

/** How many entries a recovery carried over into the new history. */
export function carriedEntries(recovered: DatabaseRecovered): number {
  return recovered.carried?.clipboard_items ?? 0
}

/** A statement refused because another connection holds the database: it may be sent again. */

export interface Tag {
  id: number
  name: string
  color: string | null
  created_at: number
}

export interface ClipboardItem {
  id: number
  /** The copied text, or the image's file name; in a listed entry, at most
   * `CARD_TEXT_LENGTH` characters of it (`getItem` reads it whole). */
  content: string
  copy_time: number
  /** 0 or 1 as stored; test it for truth only. */
  is_topped: number
  top_time: number | null
  type: string
  file_path: string | null
  tags?: Tag[]
}

export interface ItemTag {
  item_id: number
  tag_id: number
}

export interface ClipboardItemPage {
  total: number
  items: ClipboardItem[]
}


const CREATE_CLIPBOARD_ITEMS =
  'CREATE TABLE IF NOT EXISTS clipboard_items (' +
  'id INTEGER PRIMARY KEY AUTOINCREMENT, ' +
  'content TEXT NOT NULL, ' +
  'copy_time INTEGER NOT NULL, ' +
  'is_topped BOOLEAN DEFAULT 0, ' +
  'top_time INTEGER, ' +
  "type TEXT DEFAULT 'text', " +
  'file_path TEXT)'

const CREATE_TAGS =
  'CREATE TABLE IF NOT EXISTS tags (' +
  'id INTEGER PRIMARY KEY AUTOINCREMENT, ' +
  'name TEXT NOT NULL UNIQUE, ' +
  'color TEXT, ' +
  'created_at INTEGER NOT NULL)'

const CREATE_ITEM_TAGS =
  'CREATE TABLE IF NOT EXISTS item_tags (' +
  'item_id INTEGER, ' +
  'tag_id INTEGER, ' +
  'FOREIGN KEY (item_id) REFERENCES clipboard_items (id) ON DELETE CASCADE, ' +
  'FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, ' +
  'PRIMARY KEY (item_id, tag_id))'

/** How much of a text its card carries: more than three lines hold at any
 * window width, so the card looks the same, and a text of megabytes neither
 * crosses the bridge nor costs the page its layout. */
export const CARD_TEXT_LENGTH = 4096

// The tag join lets each entry through at most once (one link per entry and
// tag), so the rows need no DISTINCT, which would compare whole rows.
const PAGE_HEAD =
  'SELECT ci.id, substr(ci.content, 1, ' +
  CARD_TEXT_LENGTH +
  ') as content, ci.copy_time, ci.is_topped, ci.top_time, ci.type, ci.file_path, ' +
  "(SELECT json_group_array(json_object('id', t.id, 'name', t.name, 'color', t.color, 'created_at', t.created_at)) " +
  'FROM tags t INNER JOIN item_tags it ON t.id = it.tag_id WHERE it.item_id = ci.id) as tags_json ' +
  'FROM clipboard_items ci'

const COUNT_HEAD = 'SELECT COUNT(*) as total FROM clipboard_items ci'

const TAG_FILTER =
  ' INNER JOIN item_tags it ON ci.id = it.item_id INNER JOIN tags t ON it.tag_id = t.id WHERE t.id = ?'

// The id breaks ties, so entries with equal times keep one place across pages.
const PAGE_ORDER =
  ' ORDER BY ci.is_topped DESC, CASE WHEN ci.is_topped = 1 THEN ci.top_time ELSE ci.copy_time END DESC, ci.id DESC'

// Serves the page order straight from the index (the id is its implicit last
// column): a page of 100,000 entries no longer sorts the whole table.
const CREATE_LIST_ORDER_INDEX =
  'CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items ' +
  '(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END))'

// Lets the duplicate check of a new text seek its candidates instead of
// reading every text; the prefix keeps the index small whatever the texts.
const CREATE_CONTENT_PREFIX_INDEX =
  'CREATE INDEX IF NOT EXISTS idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32))'

const LOG_PREFIX = '[数据库进程] '

export class DatabaseService {
  private static instance: DatabaseService | undefined
  private static recovery: DatabaseRecovered | undefined

  /** The connection string; set by the load that every statement waits for. */
  private db = ''
  private readonly initialized: Promise<void>

  private constructor() {
    this.initialized = this.initialize()
    // Callers learn of a failure through getInstance; keep it from surfacing as unhandled.
    this.initialized.catch(() => {})
  }

  /**
   * The page's one service object, once its initialisation has finished. A
   * failed initialisation is not kept: the next call tries again.
   */
  static async getInstance(): Promise<DatabaseService> {
    DatabaseService.instance ??= new DatabaseService()
    const service = DatabaseService.instance
    try {
      await service.initialized
    } catch (e) {
      if (DatabaseService.instance === service) DatabaseService.instance = undefined
      throw e
    }
    return service
  }

  /** What this page's opening did when it found the history damaged and replaced it; answered once. */
  static takeRecovery(): DatabaseRecovered | undefined {
    const recovery = DatabaseService.recovery
    DatabaseService.recovery = undefined
    return recovery
  }

  /** Forgets the service object, as a page reload does (tests). */
  static discardInstance(): void {
    DatabaseService.instance = undefined
    DatabaseService.recovery = undefined
  }

  /**
   * After the SQL service replaced a history found damaged while the page ran:
   * the new file holds the schema it could read, and the rest is made again.
   */
  async afterRecovery(): Promise<void> {
    await this.initDatabase()
  }

  // A history that another program holds while the page starts (a backup, the
  // previous instance still closing) is waited for as a save waits for it.
  private async initialize(): Promise<void> {
    try {
      this.db = await retryWhilePassing(() => this.load())
      await retryWhilePassing(() => this.initDatabase())
      log.info(LOG_PREFIX + '数据库初始化完成')
    } catch (e) {
      log.error(LOG_PREFIX + '数据库加载失败:' + errorMessage(e))
      throw e
    }
  }

  // Listens while loading: the SQL service tells this window, before it answers,
  // when it found the file damaged and began a new one.
  private async load(): Promise<string> {
    const label = currentWindowLabel()
    const unlisten = label
      ? await listen<DatabaseRecovered>(
          DATABASE_RECOVERED,
          ({ payload }) => {
            DatabaseService.recovery = payload
          },
          { target: { kind: 'Window', label } },
        ).catch(() => undefined)
      : undefined
    try {
      return await sqlCommands.load(DB_CONNECTION)
    } finally {
      void unlisten?.().catch(() => {})
    }
  }

  private async initDatabase(): Promise<void> {
    try {
      await this.execute(CREATE_CLIPBOARD_ITEMS)
      await this.execute(CREATE_TAGS)
      await this.execute(CREATE_ITEM_TAGS)
      await this.execute(CREATE_LIST_ORDER_INDEX)
      await this.execute(CREATE_CONTENT_PREFIX_INDEX)
      log.info(LOG_PREFIX + '数据库表初始化成功')
    } catch (e) {
      if (!passingFailure(e)) log.error(LOG_PREFIX + '数据库表初始化失败:' + errorMessage(e))
      throw e
    }
  }

  private async execute(query: string, values: SqlValue[] = []): Promise<void> {
    await sqlCommands.execute(this.db, query, values)
  }

  private async select<T>(query: string, values: SqlValue[] = []): Promise<T[]> {
    return sqlCommands.select<T>(this.db, query, values)
  }

  // ---------------------------------------------------------------- entries

  async saveClipboardItem(content: string, type = 'text', filePath: string | null = null): Promise<void> {
    try {
      if (type === 'text') {
        log.info(LOG_PREFIX + '查询相同文本内容的旧记录')
        if (await this.touchEqualText(content, type)) {
          log.info(LOG_PREFIX + '有查询到相同文本内容的记录，覆盖复制时间')
          return
        }
      } else if (filePath) {
        log.info(LOG_PREFIX + '查询相同文件路径的旧记录')
        const rows = await this.select<{ id: number }>('SELECT id FROM clipboard_items WHERE type = ? AND file_path = ?', [
          type,
          filePath,
        ])
        if (rows.length > 0) {
          await this.updateItemTime(rows[0].id, Date.now())
          log.info(LOG_PREFIX + '有查询到相同文件内容的记录，覆盖复制时间')
          return
        }
      }
      log.info(LOG_PREFIX + '准备插入新的剪贴板记录')
      await this.execute('INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)', [
        content,
        Date.now(),
        type,
        filePath,
      ])
      log.info(LOG_PREFIX + '剪贴板内容添加成功')
    } catch (e) {
      // A save refused for a passing reason (a lock, a full disk) is sent
      // again by its caller, which logs the wait once.
      if (!passingFailure(e)) log.error(LOG_PREFIX + '剪贴板内容添加失败' + errorMessage(e))
      throw e
    }
  }

  // A copied text (50 MB, say) crosses the bridge as JSON once: the look-up
  // goes by the text's first characters, and only when an entry starts alike
  // is the whole text sent, to the update that compares it.
  private async touchEqualText(content: string, type: string): Promise<boolean> {
    // 64 code units hold the first 32 characters, whatever they are. The prefix
    // test is implied by the equality; it is there for the index.
    const start = content.slice(0, 64)
    const alike = await this.select<{ id: number }>(
      'SELECT id FROM clipboard_items WHERE type = ? AND substr(content, 1, 32) = substr(?, 1, 32) LIMIT 1',
      [type, start],
    )
    if (alike.length === 0) return false
    const updated = (await sqlCommands.execute(
      this.db,
      'UPDATE clipboard_items SET copy_time = ? WHERE id = (SELECT id FROM clipboard_items ' +
        'WHERE type = ? AND substr(content, 1, 32) = substr(?, 1, 32) AND content = ? LIMIT 1)',
      [Date.now(), type, start, content],
    )) as { rowsAffected?: number } | null
    return (updated?.rowsAffected ?? 0) > 0
  }

  async updateItemTime(id: number, time: number): Promise<void> {
    await this.execute('UPDATE clipboard_items SET copy_time = ? WHERE id = ?', [time, id])
  }

  /** The clauses that narrow the list to a tag and a search text, with their values. */
  private listFilter(searchText?: string, tagId?: number | null): { clause: string; values: SqlValue[] } {
    let clause = ''
    const values: SqlValue[] = []
    const hasTag = tagId !== undefined && tagId !== null && tagId !== 0
    if (hasTag) {
      clause += TAG_FILTER
      values.push(tagId)
    }
    if (searchText) {
      clause += hasTag ? ' AND ci.content LIKE ?' : ' WHERE ci.content LIKE ?'
      values.push('%' + searchText + '%')
    }
    return { clause, values }
  }

  /** How many entries match the tag and the search text, over all pages. */
  async countItems(searchText?: string, tagId?: number | null): Promise<number> {
    const filter = this.listFilter(searchText, tagId)
    const counted = await this.select<{ total: number }>(COUNT_HEAD + filter.clause, filter.values)
    return counted[0]?.total ?? 0
  }

  /** The entries of one page, in the list's order, each with its tags; no count.
   * `limit` entries from the page's first on: more than `pageSize` looks past the page. */
  async itemsPage(
    searchText?: string,
    tagId?: number | null,
    page = 1,
    pageSize = 10,
    limit = pageSize,
  ): Promise<ClipboardItem[]> {
    const filter = this.listFilter(searchText, tagId)
    const rows = await this.select<ClipboardItem & { tags_json?: string | null }>(
      PAGE_HEAD + filter.clause + PAGE_ORDER + ' LIMIT ? OFFSET ?',
      [...filter.values, limit, (page - 1) * pageSize],
    )
    return rows.map(({ tags_json, ...item }) => {
      let tags: Tag[] = []
      try {
        tags = tags_json ? (JSON.parse(tags_json) as Tag[]) : []
      } catch (e) {
        log.error(LOG_PREFIX + '解析标签JSON失败:' + errorMessage(e))
      }
      return { ...item, tags }
    })
  }

  /** One page of the list. A caller that pages on through one query passes the
   * total its first page answered, and the entries are not counted again. */
  async searchItemsPaged(
    searchText?: string,
    tagId?: number | null,
    page = 1,
    pageSize = 10,
    knownTotal?: number,
  ): Promise<ClipboardItemPage> {
    const total = knownTotal ?? (await this.countItems(searchText, tagId))
    if (total === 0) return { total: 0, items: [] }
    return { total, items: await this.itemsPage(searchText, tagId, page, pageSize) }
  }

  async toggleTopClipboardItem(id: number, pinned: boolean): Promise<boolean> {
    try {
      const now = Date.now()
      await this.execute(
        'UPDATE clipboard_items SET is_topped = ?, top_time = ? WHERE id = ?',
        pinned ? [1, now, id] : [0, null, id],
      )
      return true
    } catch (e) {
      log.error(LOG_PREFIX + '更新剪贴板项目置顶状态失败:' + errorMessage(e))
      return false
    }
  }

  async getItem(id: number): Promise<ClipboardItem[]> {
    return this.select<ClipboardItem>('SELECT * FROM clipboard_items WHERE id = ?', [id])
  }

  async deleteClipboardItem(id: number): Promise<boolean> {
    try {
      const rows = await this.getItem(id)
      if (rows.length > 0) {
        const item = rows[0]
        if (item.type === 'image' && item.file_path) await ImageFileService.getInstance().removeImageFile(item.file_path)
        await this.execute('DELETE FROM clipboard_items WHERE id = ?', [id])
        await this.execute('DELETE FROM item_tags WHERE item_id = ?', [id])
      }
      return true
    } catch (e) {
      log.error(LOG_PREFIX + '删除剪贴板项目失败:' + errorMessage(e))
      return false
    }
  }

  async clearAll(): Promise<void> {
    log.info(LOG_PREFIX + '开始删除文件...')
    await ImageFileService.getInstance().removeImageFolder()
    log.info(LOG_PREFIX + '正在清空数据库记录...')
    try {
      await this.execute('DELETE FROM clipboard_items')
      await this.execute('DELETE FROM item_tags')
    } catch (e) {
      log.error(LOG_PREFIX + '清空剪贴板时发生错误:' + errorMessage(e))
      throw e
    }
    log.info(LOG_PREFIX + '剪贴板内容和临时文件清理完成')
  }

  // ---------------------------------------------------------------- tags

  async addTag(name: string, color: string | null): Promise<void> {
    await this.execute('INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)', [name, color, Date.now()])
  }

  async deleteTag(id: number): Promise<void> {
    await this.execute('DELETE FROM tags WHERE id = ?', [id])
    await this.execute('DELETE FROM item_tags WHERE tag_id = ?', [id])
  }

  async updateTag(id: number, name: string, color: string | null): Promise<void> {
    await this.execute('UPDATE tags SET name = ?, color = ? WHERE id = ?', [name, color, id])
  }

  async getAllTags(): Promise<Tag[]> {
    return this.select<Tag>('SELECT * FROM tags ORDER BY created_at ASC')
  }

  async bindItemToTag(itemId: number, tagId: number): Promise<void> {
    const tags = await this.select<{ id: number }>('SELECT id FROM tags WHERE id = ?', [tagId])
    if (tags.length === 0) throw new Error('标签不存在')
    const foundId = tags[0].id
    const links = await this.select<ItemTag>('SELECT * FROM item_tags WHERE item_id = ? AND tag_id = ?', [itemId, foundId])
    if (links.length > 0) {
      log.info(LOG_PREFIX + '标签已绑定')
      return
    }
    await this.execute('INSERT OR IGNORE INTO item_tags (item_id, tag_id) VALUES (?, ?)', [itemId, foundId])
  }
}
