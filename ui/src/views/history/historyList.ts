// The history list of the window "main": paged loading as the user scrolls,
// the search text, and the thumbnails of image entries.

import { reactive, ref, shallowReactive, shallowRef } from 'vue'
import { errorMessage } from '../../platform/bridge'
import * as log from '../../platform/log'
import { DatabaseService, type ClipboardItem } from '../../services/databaseService'
import { ImageFileService } from '../../services/imageFileService'

export const PAGE_SIZE = 10

export interface HistoryListOptions {
  /** The tag selected in the rail, or null. Read at each load. */
  selectedTagId: () => number | null
}

export function createHistoryList(options: HistoryListOptions) {
  // Replaced whole at each load, never changed in place: no deep proxies over thousands of entries.
  const clipboardItems = shallowRef<ClipboardItem[]>([])
  const pagination = reactive({ page: 1, pageSize: PAGE_SIZE, total: 0, hasMore: true, isLoading: false })
  const searchText = ref('')
  /** Image data URLs by file path; kept for the life of the page. */
  const thumbnails = shallowReactive(new Map<string, string>())
  const thumbnailsReading = new Set<string>()

  // Each reset starts a new generation; a page answered for an older one is
  // dropped, so the list always ends on the first page of the current query.
  let generation = 0
  let reloadQueued = false

  async function loadThumbnail(path: string): Promise<void> {
    if (thumbnails.has(path) || thumbnailsReading.has(path)) return
    thumbnailsReading.add(path)
    try {
      const url = await ImageFileService.getInstance().readImageAsBase64(path)
      if (url) thumbnails.set(path, url)
    } catch (e) {
      // The placeholder stays; the next load that brings the entry tries again.
      log.error('加载图片失败:' + errorMessage(e))
    } finally {
      thumbnailsReading.delete(path)
    }
  }

  async function fetchPage(reset: boolean): Promise<void> {
    const asked = generation
    const page = pagination.page
    try {
      const db = await DatabaseService.getInstance()
      const result = await db.searchItemsPaged(searchText.value, options.selectedTagId(), page, pagination.pageSize)
      if (asked !== generation) return
      if (reset) {
        clipboardItems.value = result.items
      } else {
        // Entries with equal sort keys may come back on two pages; a card is shown once.
        const shown = new Set(clipboardItems.value.map((item) => item.id))
        clipboardItems.value = [...clipboardItems.value, ...result.items.filter((item) => !shown.has(item.id))]
      }
      pagination.total = result.total
      pagination.hasMore = result.items.length >= pagination.pageSize && clipboardItems.value.length < result.total
      for (const item of result.items) {
        if (item.type === 'image' && item.file_path && !thumbnails.has(item.file_path)) void loadThumbnail(item.file_path)
      }
    } catch (e) {
      log.error('加载剪贴板项目失败:' + errorMessage(e))
      // A page that failed is asked for again by the next scroll instead of being skipped.
      if (asked === generation && !reset && pagination.page === page) pagination.page = page - 1
    }
  }

  async function loadClipboardItems(reset = true): Promise<void> {
    log.info('加载剪贴板数据，是否重新获取全部：' + reset)
    if (reset) {
      clipboardItems.value = []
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

  /** Empties the list after the history was cleared; a load still running is dropped. */
  function clearItems(): void {
    clipboardItems.value = []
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
    loadThumbnail,
    loadClipboardItems,
    loadNextPage,
    clearItems,
  }
}

export type HistoryList = ReturnType<typeof createHistoryList>
