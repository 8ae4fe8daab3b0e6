import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { defaultLanguage, findLanguage, type Language } from '../i18n/languageList'
import { emit } from '../platform/bridge'
import * as log from '../platform/log'
import { getUserSettings, saveLanguage } from '../services/settings'
import { followSwitches } from './followSwitches'

export const LANGUAGE_CHANGED = 'language-changed'

/** The current language of this window and its text tree. */
export const useLanguageStore = defineStore('language', () => {
  const currentLanguageId = ref<string>(defaultLanguage.id)
  const currentLanguage = shallowRef<Language>(defaultLanguage)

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
    await followSwitches(LANGUAGE_CHANGED, () => currentLanguageId.value, findLanguage, (language) => {
      currentLanguageId.value = language.id
      currentLanguage.value = language
    })
  }

  return { currentLanguageId, currentLanguage, initializeLanguage, toggleLanguage, setupLanguageListener }
})
