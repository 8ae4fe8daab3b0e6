// The form of the tag manager's side panel.

export const DEFAULT_TAG_COLOR = 'rgba(128, 128, 128, 1)'

export interface TagForm {
  /** A save updates `currentTagId` instead of adding a tag. */
  isEdit: boolean
  currentTagId: number | null
  /** The tag highlighted in the list. */
  tagId: number | null
  tagName: string
  tagColor: string
}

export function emptyTagForm(): TagForm {
  return { isEdit: false, currentTagId: null, tagId: null, tagName: '', tagColor: DEFAULT_TAG_COLOR }
}

export function resetTagForm(form: TagForm): void {
  Object.assign(form, emptyTagForm())
}

/** Whether a tag's name matches the filter text: a substring test in any letter case. */
export function matchesFilter(name: unknown, filter: string): boolean {
  return String(name ?? '').toLowerCase().includes(filter.toLowerCase())
}
