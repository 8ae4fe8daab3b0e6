import { describe, expect, it } from 'vitest'
import { parseColor } from '../utils/color'
import { libraryThemeOverrides } from './libraryThemeOverrides'
import { themeList } from './themeList'

function values(tree: object, path = ''): [string, unknown][] {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'object' && v !== null ? values(v, `${path}${k}.`) : [[`${path}${k}`, v] as [string, unknown]],
  )
}

describe('libraryThemeOverrides', () => {
  it.each(themeList.map((t) => [t.id, t] as const))('gives only valid colours for %s', (_id, theme) => {
    const overrides = libraryThemeOverrides(theme.colors)
    for (const [path, value] of values(overrides)) {
      if (typeof value !== 'string' || !/color|Color|border|boxShadowFocus/.test(path)) continue
      if (path.endsWith('menuBoxShadow') || path.endsWith('menuBoxShadowPopoverInner')) continue
      const colour = value.replace(/^0 0 0 2px /, '').replace(/^0px solid /, '')
      expect(() => parseColor(colour), `${path} = ${value}`).not.toThrow()
      expect(value, path).not.toMatch(/\)[0-9a-f]{2}$/)
    }
  })

  it('derives the translucent variants from the theme colours', () => {
    const dark = libraryThemeOverrides(themeList[1].colors) as any
    expect(dark.Input.placeholderColor).toBe('rgba(230, 230, 230, 0.502)')
    expect(dark.Select.peers.InternalSelection.boxShadowFocus).toBe('0 0 0 2px rgba(160, 160, 160, 0.125)')
    expect(dark.common.primaryColor).toBe('rgba(160,160,160,1)')
    expect(dark.Tag.border).toBe('0px solid rgba(160,160,160,1)')
    expect(dark.Scrollbar).toEqual({ color: 'rgba(255, 255, 255, 0.3)', colorHover: 'rgba(144, 147, 153, 0.5)' })
  })
})
