// The tag rail beside the history list: the tag filter, and binding an entry
// to a tag by dragging its "bind tag" menu item onto the tag's tab.

import { reactive, ref, type Ref } from 'vue'
import { DatabaseService, type ClipboardItem, type Tag } from '../../services/databaseService'

export interface TagRailOptions {
  clipboardItems: Ref<ClipboardItem[]>
  /** Reloads the history list from its first page. */
  reloadList: () => Promise<void>
  closeItemMenu: () => void
}

export function createTagRail(options: TagRailOptions) {
  /** Undefined until the first load: the rail then shows no tab. */
  const railTags = ref<Tag[] | undefined>(undefined)
  const tagFilter = reactive({ selectedTagId: null as number | null })
  const dragState = reactive({ isDragging: false, dragItemId: -1, draggedOverTagId: -1 })

  function itemHasTag(itemId: number, tagId: number): boolean {
    const item = options.clipboardItems.value.find((entry) => entry.id === itemId)
    return Boolean(item?.tags?.some((tag) => tag.id === tagId))
  }

  async function loadTags(): Promise<void> {
    const db = await DatabaseService.getInstance()
    const tags = await db.getAllTags()
    railTags.value = tags
    // A selected tag deleted elsewhere would leave the list filtered with no
    // tab to lift the filter: drop the selection and show the full list.
    const selected = tagFilter.selectedTagId
    if (selected !== null && !tags.some((tag) => tag.id === selected)) {
      tagFilter.selectedTagId = null
      void options.reloadList()
    }
  }

  function selectTag(tagId: number): void {
    tagFilter.selectedTagId = tagFilter.selectedTagId === tagId ? null : tagId
    void options.reloadList()
  }

  function startTagDrag(itemId: number, event: DragEvent): void {
    dragState.isDragging = true
    dragState.dragItemId = itemId
    if (event.dataTransfer) {
      event.dataTransfer.setData('text/plain', String(itemId))
      event.dataTransfer.effectAllowed = 'link'
    }
  }

  function enterTagDrop(tagId: number): void {
    dragState.draggedOverTagId = tagId
  }

  function leaveTagDrop(event: DragEvent): void {
    const into = event.relatedTarget
    if (!(into instanceof Element) || !into.closest('.tag-item')) dragState.draggedOverTagId = -1
  }

  function endTagDrag(): void {
    dragState.isDragging = false
    dragState.dragItemId = -1
    dragState.draggedOverTagId = -1
  }

  async function bindAndReload(itemId: number, tagId: number): Promise<void> {
    const db = await DatabaseService.getInstance()
    await db.bindItemToTag(itemId, tagId)
    void options.reloadList()
    options.closeItemMenu()
  }

  async function dropOnTag(tagId: number): Promise<void> {
    if (dragState.dragItemId === -1) {
      // A drag from outside the page sends no end event: clear its mark here.
      dragState.draggedOverTagId = -1
      return
    }
    try {
      await bindAndReload(dragState.dragItemId, tagId)
      endTagDrag()
    } catch {
      // A failed binding shows nothing and leaves the menu open; the drag's end resets the rail.
    }
  }

  function tagClasses(tag: Tag): Record<string, boolean> {
    const dragging = dragState.isDragging
    const hasTag = dragging && itemHasTag(dragState.dragItemId, tag.id)
    return {
      'tag-dragging-over': dragState.draggedOverTagId === tag.id,
      'tag-disabled': dragging && hasTag,
      'tag-expanded': dragging && !hasTag,
      'tag-selected': tagFilter.selectedTagId === tag.id,
    }
  }

  return {
    railTags,
    tagFilter,
    dragState,
    itemHasTag,
    loadTags,
    selectTag,
    startTagDrag,
    enterTagDrop,
    leaveTagDrop,
    dropOnTag,
    bindAndReload,
    endTagDrag,
    tagClasses,
  }
}

export type TagRail = ReturnType<typeof createTagRail>
