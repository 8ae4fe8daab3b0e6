import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import type { UserSettings, UserShortcutKeys } from '../services/settings'

/**
 * This window's copy of "userSettings.json" and "userShortcutKeys.json": each
 * file is read once per window (services/settings.ts reads and writes them).
 * Shallow, so the records stay the plain objects the files gave.
 */
export const useSettingsStore = defineStore('settings', () => {
  const userSettings = shallowRef<UserSettings | null>(null)
  const shortcutKeys = shallowRef<UserShortcutKeys | null>(null)
  // The settings the form of this window started from: what it loaded, then
  // the form as its own last save got it. A save writes only the keys the
  // form changed against it.
  const knownSettings = shallowRef<UserSettings | null>(null)
  // A read under way, which later callers wait for instead of reading again.
  const settingsLoading = shallowRef<Promise<void> | null>(null)
  const shortcutsLoading = shallowRef<Promise<void> | null>(null)

  function settingsLoaded(settings: UserSettings): void {
    userSettings.value = settings
    knownSettings.value = structuredClone(settings)
  }

  function settingsSaved(record: UserSettings): void {
    knownSettings.value = structuredClone(record)
  }

  function shortcutsLoaded(keys: UserShortcutKeys): void {
    shortcutKeys.value = keys
  }

  return {
    userSettings,
    shortcutKeys,
    knownSettings,
    settingsLoading,
    shortcutsLoading,
    settingsLoaded,
    settingsSaved,
    shortcutsLoaded,
  }
})
