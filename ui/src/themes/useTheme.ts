// The current theme of this window, as views and components use it.

import { toRaw, type Ref, type ShallowRef } from 'vue'
import { useThemeStore } from '../stores/theme'
import type { ThemeColors } from './themeList'

export { themeList, themeColorNames, type Theme, type ThemeColors } from './themeList'
export { THEME_CHANGED } from '../stores/theme'

/** The window's one theme state: the theme store's own refs and its actions. */
export function useTheme() {
  const store = useThemeStore()
  // The store hands out unwrapped values; its raw object keeps the refs every caller shares.
  const refs = toRaw(store) as unknown as { currentThemeId: Ref<string>; themeColors: ShallowRef<ThemeColors> }
  const { initializeTheme, toggleTheme, setupThemeListener } = store
  return { currentThemeId: refs.currentThemeId, themeColors: refs.themeColors, initializeTheme, toggleTheme, setupThemeListener }
}
