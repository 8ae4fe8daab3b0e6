// The current language of this window, as views and components use it.

import { toRaw, type Ref, type ShallowRef } from 'vue'
import { useLanguageStore } from '../stores/language'
import type { Language } from './languageList'

export type { LanguagePages } from './chinese'
export { languageList, trayTexts, type Language } from './languageList'
export { LANGUAGE_CHANGED } from '../stores/language'

/** The window's one language state: the language store's own refs and its actions. */
export function useLanguage() {
  const store = useLanguageStore()
  // The store hands out unwrapped values; its raw object keeps the refs every caller shares.
  const refs = toRaw(store) as unknown as { currentLanguageId: Ref<string>; currentLanguage: ShallowRef<Language> }
  const { initializeLanguage, toggleLanguage, setupLanguageListener } = store
  return {
    currentLanguageId: refs.currentLanguageId,
    currentLanguage: refs.currentLanguage,
    initializeLanguage,
    toggleLanguage,
    setupLanguageListener,
  }
}
