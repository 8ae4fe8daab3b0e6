// What the shortcut editor makes of a key press: the held modifiers in a
// fixed order, then the pressed key, all in lower case.

export const MODIFIER_KEYS = ['ctrl', 'shift', 'alt', 'meta'] as const

// Key values that name a modifier (or a dead key) rather than a key of their own.
const NOT_A_KEY = new Set(['control', 'shift', 'alt', 'meta', 'dead'])

export interface KeyPress {
  key: string
  ctrlKey: boolean
  shiftKey: boolean
  altKey: boolean
  metaKey: boolean
}

/** The key list of one key-down event; a press of a modifier alone gives only the modifiers. */
export function captureKeys(press: KeyPress): string[] {
  const keys: string[] = []
  if (press.ctrlKey) keys.push('ctrl')
  if (press.shiftKey) keys.push('shift')
  if (press.altKey) keys.push('alt')
  if (press.metaKey) keys.push('meta')
  const key = press.key.toLowerCase()
  if (key !== '' && !NOT_A_KEY.has(key)) keys.push(key === ' ' ? 'space' : key)
  return keys
}

function isModifier(key: string): boolean {
  return (MODIFIER_KEYS as readonly string[]).includes(key)
}

/**
 * Whether a key list can be used as a shortcut: it must end in one key that is
 * not a modifier. Modifiers alone can be neither registered nor matched.
 */
export function isCompleteShortcut(keys: readonly string[]): boolean {
  if (keys.length === 0) return false
  const last = keys[keys.length - 1]
  return !isModifier(last) && keys.slice(0, -1).every(isModifier)
}

export function sameKeys(a: readonly string[] | undefined, b: readonly string[] | undefined): boolean {
  const left = a ?? []
  const right = b ?? []
  return left.length === right.length && left.every((key, i) => key === right[i])
}
