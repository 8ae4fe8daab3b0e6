import { describe, expect, it } from 'vitest'
import { formatKeyName, formatShortcut, toAccelerator, typeLabel } from './keys'

describe('key texts', () => {
  it.each([
    ['ctrl', false, 'Ctrl'],
    ['CTRL', false, 'CTRL'],
    ['shift', false, 'Shift'],
    ['alt', false, 'Alt'],
    ['meta', false, 'Win'],
    ['Meta', true, '⌘'],
    ['f', false, 'F'],
    ['space', false, 'SPACE'],
    ['arrowup', false, 'ARROWUP'],
    ['f1', false, 'F1'],
  ])('%s on mac=%s is %s', (key, mac, text) => {
    expect(formatKeyName(key, mac)).toBe(text)
  })

  it.each([
    [['ctrl', 'shift', 'space'], false, 'Ctrl + Shift + SPACE', 'Ctrl+Shift+SPACE'],
    [['meta', 'c'], false, 'Win + C', 'Super+C'],
    [['meta', 'c'], true, '⌘ + C', 'Super+C'],
    [['ctrl', 'f'], false, 'Ctrl + F', 'Ctrl+F'],
    [[], false, '', ''],
  ])('%j on mac=%s shows %j and registers %j', (keys, mac, display, accelerator) => {
    expect(formatShortcut(keys, mac)).toBe(display)
    expect(toAccelerator(keys)).toBe(accelerator)
  })

  it.each([
    ['text', '文本'],
    ['image', '图片'],
    ['html', '未知内容'],
    ['', '未知内容'],
  ])('type %j is labelled %s', (type, label) => {
    expect(typeLabel(type)).toBe(label)
  })
})
