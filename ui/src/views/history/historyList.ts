// The history list of the window "main": paged loading as the user scrolls,
// the search text, and the thumbnails of image entries.

import { nextTick, reactive, ref, shallowReactive, shallowRef, triggerRef } from 'vue'
import { errorMessage } from '../../platform/bridge'
import * as log from '../../platform/log'
import { DatabaseService, type ClipboardItem } from '../../services/databaseService'
import { ImageFileService } from '../../services/imageFileService'

export const PAGE_SIZE = 10

export interface HistoryListOptions {
  /** The tag selected in the rail, or null. Read at each load. */
  selectedTagId: () => number | null
  /** A first page has replaced the list: the view shows it from its top. */
  onFirstPage?: () => void
}

/** Device pixels a card draws its image across: that of a card on the page,
 * or the window's width before any card is drawn. */
function drawnCardImageWidth(): number {
  const card = document.querySelector('.clipboard-item .content-paragraph')
  return Math.ceil((card?.clientWidth || window.innerWidth) * window.devicePixelRatio)
}

function sameEntry(a: ClipboardItem, b: ClipboardItem): boolean {
  return (
    a.content === b.content &&
    a.copy_time === b.copy_time &&
    a.is_topped === b.is_topped &&
    a.top_time === b.top_time &&
    a.type === b.type &&
    a.file_path === b.file_path &&
    JSON.stringify(a.tags ?? []) === JSON.stringify(b.tags ?? [])
  )
}

export function createHistoryList(options: HistoryListOptions) {
  // Shallow: no deep proxies over thousands of entries. Replaced at a first page, appended to in place after it.
  const clipboardItems = shallowRef<ClipboardItem[]>([])
  const pagination = reactive({ page: 1, pageSize: PAGE_SIZE, total: 0, hasMore: true, isLoading: false })
  const searchText = ref('')
  /** Card-sized image object URLs by file path, for the cards mounted; revoked when no mounted card shows them. */
  const thumbnails = shallowReactive(new Map<string, string>())
  /** The device-pixel width each of `thumbnails` was made for. */
  const thumbnailWidths = new Map<string, number>()
  const thumbnailsReading = new Set<string>()
  /** Files whose read failed since the list was last reloaded: not read again on every scroll. */
  let thumbnailsFailed = new Set<string>()
  /** The image files of the cards mounted. */
  let shownFiles = new Set<string>()
  /** The ids in `clipboardItems`. */
  let shownIds = new Set<number>()

  // Each reset starts a new generation; a page answered for an older one is
  // dropped, so the list always ends on the first page of the current query.
  let generation = 0
  let reloadQueued = false

  /** Reads the card-sized picture of `path`; `replacing` makes one anew for a card drawn wider. */
  async function loadThumbnail(path: string, replacing = false): Promise<void> {
    if ((thumbnails.has(path) && !replacing) || thumbnailsReading.has(path) || thumbnailsFailed.has(path)) return
    thumbnailsReading.add(path)
    try {
      // Measured once the card is drawn: a picture made wider than the card
      // would be scaled again by the page, and fine detail would shimmer.
      await nextTick()
      const width = drawnCardImageWidth()
      const url = await ImageFileService.getInstance().readImageThumbnail(path, width)
      // The card may have gone while its file was read.
      if (shownFiles.has(path)) {
        const before = thumbnails.get(path)
        thumbnails.set(path, url)
        thumbnailWidths.set(path, width)
        if (before) URL.revokeObjectURL(before)
      } else URL.revokeObjectURL(url)
    } catch (e) {
      // The placeholder stays; the next reload of the list tries again.
      thumbnailsFailed.add(path)
      log.error('加载图片失败:' + errorMessage(e))
    } finally {
      thumbnailsReading.delete(path)
    }
  }

  /**
   * The entries whose cards are mounted: their images are read, and those of
   * every other card freed, so nothing is kept for what no card shows.
   */
  function showThumbnails(items: readonly ClipboardItem[]): void {
    shownFiles = new Set()
    for (const item of items) if (item.type === 'image' && item.file_path) shownFiles.add(item.file_path)
    for (const [path, url] of thumbnails) {
      if (shownFiles.has(path)) continue
      URL.revokeObjectURL(url)
      thumbnails.delete(path)
      thumbnailWidths.delete(path)
    }
    for (const path of shownFiles) void loadThumbnail(path)
  }

  /**
   * After the window widened: a picture made for a narrower card would be
   * drawn stretched, so it is made again; the old one shows until then.
   */
  function widenThumbnails(): void {
    const width = drawnCardImageWidth()
    for (const [path, made] of thumbnailWidths) if (made < width) void loadThumbnail(path, true)
  }

  /** The first page as loaded, keeping each entry that did not change as the
   * same object, so its card is neither redrawn nor made again. */
  function keepUnchanged(items: ClipboardItem[]): ClipboardItem[] {
    const before = new Map(clipboardItems.value.map((item) => [item.id, item]))
    return items.map((item) => {
      const old = before.get(item.id)
      return old && sameEntry(old, item) ? old : item
    })
  }

  async function fetchPage(reset: boolean): Promise<void> {
    const asked = generation
    const page = pagination.page
    const size = pagination.pageSize
    try {
      const db = await DatabaseService.getInstance()
      // One entry beyond the page tells whether a further page exists: a query
      // is never counted, which would read every matching entry.
      const found = await db.itemsPage(searchText.value, options.selectedTagId(), page, size, size + 1)
      if (asked !== generation) return
      const items = found.slice(0, size)
      if (reset) {
        thumbnailsFailed = new Set()
        clipboardItems.value = keepUnchanged(items)
        shownIds = new Set(items.map((item) => item.id))
        options.onFirstPage?.()
      } else {
        // Entries with equal sort keys may come back on two pages; a card is shown once.
        // Appended in place: a page costs the same however many are shown.
        const fresh = items.filter((item) => !shownIds.has(item.id))
        for (const item of fresh) shownIds.add(item.id)
        clipboardItems.value.push(...fresh)
        triggerRef(clipboardItems)
      }
      pagination.hasMore = found.length > size
      // As many as are known to match; the view does not show it.
      pagination.total = clipboardItems.value.length + (pagination.hasMore ? 1 : 0)
    } catch (e) {
      log.error('加载剪贴板项目失败:' + errorMessage(e))
      // A page that failed is asked for again by the next scroll instead of being skipped.
      if (asked === generation && !reset && pagination.page === page) pagination.page = page - 1
    }
  }

  async function loadClipboardItems(reset = true): Promise<void> {
    log.info('加载剪贴板数据，是否重新获取全部：' + reset)
    if (reset) {
      // The cards stay until the first page replaces them: those that did not change are kept.
      pagination.page = 1
      pagination.hasMore = true
      pagination.total = 0
      generation++
    }
    if (pagination.isLoading) {
      // The running load finishes with this reload instead of landing a stale page.
      if (reset) reloadQueued = true
      return
    }
    if (!pagination.hasMore) return
    pagination.isLoading = true
    try {
      await fetchPage(reset)
      while (reloadQueued) {
        reloadQueued = false
        await fetchPage(true)
      }
    } finally {
      pagination.isLoading = false
    }
  }

  /** The infinite scroll's load handler. */
  function loadNextPage(): void {
    if (pagination.isLoading || !pagination.hasMore) return
    pagination.page += 1
    void loadClipboardItems(false)
  }

  /**
   * Stores the search text and follows it with the list at once. Texts typed
   * while a load runs make one reload when it ends, with the latest text; the
   * answer of the running load is dropped.
   */
  function searchFor(text: string): void {
    searchText.value = text
    void loadClipboardItems()
  }

  /** Clears the search text and shows the whole list at once. */
  function clearSearch(): void {
    searchText.value = ''
    void loadClipboardItems()
  }

  /** Empties the list after the history was cleared; a load still running is dropped. */
  function clearItems(): void {
    clipboardItems.value = []
    shownIds = new Set()
    showThumbnails([])
    pagination.page = 1
    pagination.hasMore = true
    pagination.total = 0
    generation++
  }

  return {
    clipboardItems,
    pagination,
    searchText,
    thumbnails,
    showThumbnails,
    widenThumbnails,
    loadClipboardItems,
    loadNextPage,
    searchFor,
    clearSearch,
    clearItems,
  }
}

export type HistoryList = ReturnType<typeof createHistoryList>
