import { defineStore } from 'pinia'
import { createHistoryList, type HistoryListOptions } from '../views/history/historyList'

/**
 * The history list of this window (paged entries, search text, thumbnails).
 * What only the view knows, the tag its rail selected and how it shows a
 * first page, the view gives with `attachView` as it is set up.
 */
export const useHistoryListStore = defineStore('historyList', () => {
  let view: HistoryListOptions = { selectedTagId: () => null }
  const list = createHistoryList({
    selectedTagId: () => view.selectedTagId(),
    onFirstPage: () => view.onFirstPage?.(),
  })

  function attachView(options: HistoryListOptions): void {
    view = options
  }

  return { ...list, attachView }
})
