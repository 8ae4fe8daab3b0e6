import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { emit, errorMessage } from '../platform/bridge'
import * as log from '../platform/log'
import { getUserSettings, saveTheme } from '../services/settings'
import { defaultTheme, themeColorNames, themeList, type ThemeColors } from '../themes/themeList'
import { followSwitches } from './followSwitches'

export const THEME_CHANGED = 'theme-changed'

function findTheme(id: unknown) {
  return themeList.find((theme) => theme.id === id)
}

function applyThemeColors(colors: ThemeColors): void {
  const style = document.documentElement.style
  for (const name of themeColorNames) style.setProperty(`--theme-${name}`, colors[name])
}

/** The current theme of this window: its id, its colours, and the "--theme-*" custom properties on the document's root. */
export const useThemeStore = defineStore('theme', () => {
  const currentThemeId = ref<string>(defaultTheme.id)
  const themeColors = shallowRef<ThemeColors>(defaultTheme.colors)

  function show(colors: ThemeColors): void {
    themeColors.value = colors
    applyThemeColors(colors)
  }

  async function initializeTheme(): Promise<void> {
    try {
      const settings = await getUserSettings()
      log.info('加载用户主题配置：' + settings.theme)
      currentThemeId.value = settings.theme as string
      show(findTheme(settings.theme)?.colors ?? defaultTheme.colors)
    } catch (e) {
      log.error('加载主题失败:' + errorMessage(e))
      currentThemeId.value = defaultTheme.id
      show(defaultTheme.colors)
    }
  }

  async function toggleTheme(themeId: string): Promise<void> {
    const theme = findTheme(themeId)
    if (!theme) {
      log.error('找不到主题:' + themeId)
      return
    }
    try {
      currentThemeId.value = theme.id
      show(theme.colors)
      await saveTheme(theme.id)
      await emit(THEME_CHANGED, theme.id)
      log.info('主题已切换为:' + theme.id)
    } catch (e) {
      log.error('切换主题失败:' + errorMessage(e))
    }
  }

  async function setupThemeListener(): Promise<void> {
    await followSwitches(THEME_CHANGED, () => currentThemeId.value, findTheme, (theme) => {
      currentThemeId.value = theme.id
      show(theme.colors)
    })
  }

  return { currentThemeId, themeColors, initializeTheme, toggleTheme, setupThemeListener }
})
