// The current language of this window and its text tree.

import { ref, shallowRef } from 'vue'
import { dateEnUS, dateZhCN, enUS, zhCN, type NDateLocale, type NLocale } from 'naive-ui'
import { emit, listen } from '../platform/bridge'
import * as log from '../platform/log'
import { getUserSettings, saveLanguage, type Tray } from '../services/settings'
import { chinese, type LanguagePages } from './chinese'
import { english } from './english'

export type { LanguagePages } from './chinese'

export interface Language {
  id: string
  name: string
  locale: NLocale
  dateLocale: NDateLocale
  pages: LanguagePages
}

export const LANGUAGE_CHANGED = 'language-changed'

/** The languages in list order; the first is the default and the fallback. */
export const languageList: readonly Language[] = [
  { id: 'chinese', name: '简体中文', locale: zhCN, dateLocale: dateZhCN, pages: chinese },
  { id: 'english', name: 'English', locale: enUS, dateLocale: dateEnUS, pages: english },
]

const defaultLanguage = languageList[0]

const currentLanguageId = ref<string>(defaultLanguage.id)
const currentLanguage = shallowRef<Language>(defaultLanguage)

function findLanguage(id: unknown): Language | undefined {
  return languageList.find((language) => language.id === id)
}

/** The tray texts of a language; Chinese for an id that names none. */
export function trayTexts(languageId: string): Tray {
  return { ...(findLanguage(languageId) ?? defaultLanguage).pages.tray }
}

async function initializeLanguage(): Promise<void> {
  try {
    const settings = await getUserSettings()
    currentLanguageId.value = settings.languages as string
    currentLanguage.value = findLanguage(settings.languages) ?? defaultLanguage
  } catch {
    // Unreadable settings: the page shows the default language.
    currentLanguageId.value = defaultLanguage.id
    currentLanguage.value = defaultLanguage
  }
}

async function toggleLanguage(languageId: string): Promise<void> {
  const language = findLanguage(languageId)
  if (!language) return
  try {
    currentLanguageId.value = language.id
    currentLanguage.value = language
    await saveLanguage(language.id)
    await emit(LANGUAGE_CHANGED, language.id)
    log.info('语言已切换为:' + language.id)
  } catch {
    // The switch stands in this window; other windows catch up at their next start.
  }
}

async function setupLanguageListener(): Promise<void> {
  await listen<string>(LANGUAGE_CHANGED, ({ payload }) => {
    if (payload === currentLanguageId.value) return
    const language = findLanguage(payload)
    if (!language) return
    currentLanguageId.value = language.id
    currentLanguage.value = language
  })
}

/** One shared language state per window. */
export function useLanguage() {
  return { currentLanguageId, currentLanguage, initializeLanguage, toggleLanguage, setupLanguageListener }
}

/** Back to the state of a freshly loaded page (tests). */
export function resetLanguageState(): void {
  currentLanguageId.value = defaultLanguage.id
  currentLanguage.value = defaultLanguage
}
