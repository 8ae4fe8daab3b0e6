import { describe, expect, it } from 'vitest'
import { captureKeys, isCompleteShortcut, sameKeys, type KeyPress } from './shortcutCapture'

function press(key: string, held: Partial<Omit<KeyPress, 'key'>> = {}): KeyPress {
  return { key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...held }
}

describe('captureKeys', () => {
  it.each([
    ['Ctrl+Shift+K', press('K', { ctrlKey: true, shiftKey: true }), ['ctrl', 'shift', 'k']],
    ['modifiers in fixed order', press('x', { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }), ['ctrl', 'shift', 'alt', 'meta', 'x']],
    ['Shift with a letter gives the letter in lower case', press('A', { shiftKey: true }), ['shift', 'a']],
    ['the space bar', press(' ', { ctrlKey: true }), ['ctrl', 'space']],
    ['a named key', press('ArrowUp', { altKey: true }), ['alt', 'arrowup']],
    ['Control alone', press('Control', { ctrlKey: true }), ['ctrl']],
    ['Meta alone', press('Meta', { metaKey: true }), ['meta']],
    ['a dead key adds nothing', press('Dead', { altKey: true }), ['alt']],
    ['a key without modifiers', press('F1'), ['f1']],
  ])('%s', (_name, event, keys) => {
    expect(captureKeys(event)).toEqual(keys)
  })
})

describe('isCompleteShortcut', () => {
  it.each([
    [['ctrl', 'f'], true],
    [['meta', 'c'], true],
    [['f1'], true],
    [['ctrl', 'shift', 'space'], true],
    [[], false],
    [['ctrl'], false],
    [['ctrl', 'shift'], false],
    // Only what a capture makes: a key after the modifiers, never two keys.
    [['a', 'b'], false],
    [['k', 'ctrl'], false],
  ])('%j -> %s', (keys, complete) => {
    expect(isCompleteShortcut(keys)).toBe(complete)
  })
})

describe('sameKeys', () => {
  it('compares length and every element; a missing list is empty', () => {
    expect(sameKeys(['meta', 'c'], ['meta', 'c'])).toBe(true)
    expect(sameKeys(['meta', 'c'], ['meta', 'v'])).toBe(false)
    expect(sameKeys(['meta', 'c'], ['meta'])).toBe(false)
    expect(sameKeys(undefined, [])).toBe(true)
    expect(sameKeys(undefined, ['c'])).toBe(false)
  })
})
