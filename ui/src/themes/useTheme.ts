// The current theme of this window, as views and components use it.

import type { Ref, ShallowRef } from 'vue'
import { setupRefs } from '../stores/setupRefs'
import { useThemeStore } from '../stores/theme'
import type { ThemeColors } from './themeList'

export { themeList, themeColorNames, type Theme, type ThemeColors } from './themeList'
export { THEME_CHANGED } from '../stores/theme'

/** The window's one theme state: the theme store's own refs and its actions. */
export function useTheme() {
  const store = useThemeStore()
  const refs = setupRefs<{ currentThemeId: Ref<string>; themeColors: ShallowRef<ThemeColors> }>(store)
  const { initializeTheme, toggleTheme, setupThemeListener } = store
  return { currentThemeId: refs.currentThemeId, themeColors: refs.themeColors, initializeTheme, toggleTheme, setupThemeListener }
}
