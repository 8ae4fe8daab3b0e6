// Icons are path drawings on a 1024-unit high grid, filled with one colour of
// the current theme, so they follow a theme switch at once.

import { defineComponent, h } from 'vue'
import { useTheme } from '../../themes/useTheme'
import type { ThemeColorName } from '../../themes/themeList'

const SVG_NS = 'http://www.w3.org/2000/svg'

export function makeIcon(name: string, paths: readonly string[], color: ThemeColorName, width = 1024) {
  return defineComponent({
    name,
    setup() {
      const { themeColors } = useTheme()
      return () =>
        h(
          'svg',
          { xmlns: SVG_NS, viewBox: `0 0 ${width} 1024`, 'aria-hidden': 'true', 'data-icon': name },
          paths.map((d) => h('path', { d, fill: themeColors.value[color], 'fill-rule': 'evenodd' })),
        )
    },
  })
}

/** A circle as a path, for dots and rings. */
export function circle(cx: number, cy: number, r: number, clockwise = false): string {
  const sweep = clockwise ? 1 : 0
  return `M${cx - r} ${cy} A${r} ${r} 0 1 ${sweep} ${cx + r} ${cy} A${r} ${r} 0 1 ${sweep} ${cx - r} ${cy} Z`
}
