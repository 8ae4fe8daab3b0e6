import { describe, expect, it } from 'vitest'
import { chinese } from './chinese'
import { english } from './english'

/** Every leaf of a text tree as "group.key" paths, in order. */
function keyPaths(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'object' && value !== null ? keyPaths(value, `${prefix}${key}.`) : [`${prefix}${key}`],
  )
}

function leaves(tree: object): unknown[] {
  return Object.values(tree).flatMap((v) => (typeof v === 'object' && v !== null ? leaves(v) : [v]))
}

describe('text trees', () => {
  it('have exactly the same keys, group by group, in the same order', () => {
    expect(keyPaths(english)).toEqual(keyPaths(chinese))
  })

  it('have a non-empty text for every key in both languages', () => {
    for (const tree of [chinese, english]) {
      for (const text of leaves(tree)) {
        expect(typeof text).toBe('string')
        expect((text as string).length).toBeGreaterThan(0)
      }
    }
  })

  it('keep the groups, the odd spellings and the keys read at run time', () => {
    expect(Object.keys(chinese)).toEqual(['settings', 'list', 'tags', 'about', 'tray'])
    expect(chinese.list.menu.tagManger).toBe('标签管理')
    expect(english.tags.tageNameIsNullWarnMsg).toBe('Tag Name Cannot Be Empty')
    for (const theme of ['light', 'dark', 'blue', 'pink'] as const) expect(english.list.menu[theme]).toBeTruthy()
    expect([chinese.settings.search, chinese.settings.wakeUpRoutine]).toEqual(['搜索', '唤醒程序'])
    expect(Object.keys(chinese.tray)).toEqual(['settings', 'checkUpdate', 'about', 'restart', 'exit'])
    expect(keyPaths(chinese)).toHaveLength(91)
  })
})
