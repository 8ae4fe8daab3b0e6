// The current language of this window, as views and components use it.

import type { Ref, ShallowRef } from 'vue'
import { setupRefs } from '../stores/setupRefs'
import { useLanguageStore } from '../stores/language'
import type { Language } from './languageList'

export type { LanguagePages } from './chinese'
export { languageList, trayTexts, type Language } from './languageList'
export { LANGUAGE_CHANGED } from '../stores/language'

/** The window's one language state: the language store's own refs and its actions. */
export function useLanguage() {
  const store = useLanguageStore()
  const refs = setupRefs<{ currentLanguageId: Ref<string>; currentLanguage: ShallowRef<Language> }>(store)
  const { initializeLanguage, toggleLanguage, setupLanguageListener } = store
  return {
    currentLanguageId: refs.currentLanguageId,
    currentLanguage: refs.currentLanguage,
    initializeLanguage,
    toggleLanguage,
    setupLanguageListener,
  }
}
