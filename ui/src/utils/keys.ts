// Entry type labels and the texts of shortcut key lists.

/** True in a web view of macOS; fixed when the page loads. */
export const isMac = typeof navigator !== 'undefined' && /macintosh|mac os x/i.test(navigator.userAgent)

export function typeLabel(type: string): string {
  if (type === 'text') return '文本'
  if (type === 'image') return '图片'
  return '未知内容'
}

const MODIFIER_NAMES = new Set(['ctrl', 'shift', 'alt'])

/** The badge text of one key. */
export function formatKeyName(key: string, mac = isMac): string {
  const lower = key.toLowerCase()
  if (MODIFIER_NAMES.has(lower)) return key.charAt(0).toUpperCase() + key.slice(1)
  if (lower === 'meta') return mac ? '⌘' : 'Win'
  return key.toUpperCase()
}

/** A key list for the user: "Ctrl + Shift + SPACE". */
export function formatShortcut(keys: readonly string[], mac = isMac): string {
  return keys.map((key) => formatKeyName(key, mac)).join(' + ')
}

/** A key list for the system-wide shortcut service: "Super+C". */
export function toAccelerator(keys: readonly string[]): string {
  return keys.map((key) => (key.toLowerCase() === 'meta' ? 'Super' : formatKeyName(key, false))).join('+')
}
