import { defineStore } from 'pinia'
import { ref, shallowRef, type ShallowRef } from 'vue'
import type { UserSettings, UserShortcutKeys } from '../services/settings'

/** The files a window reads once, by the name of their record. */
export interface SettingsDocuments {
  userSettings: UserSettings
  shortcutKeys: UserShortcutKeys
}

/**
 * This window's copy of "userSettings.json" and "userShortcutKeys.json"
 * (services/settings.ts reads and writes them). Shallow, so the records stay
 * the plain objects the files gave.
 */
export const useSettingsStore = defineStore('settings', () => {
  // Each file's read, made once per window; later callers share it.
  const userSettings = shallowRef<Promise<UserSettings> | null>(null)
  const shortcutKeys = shallowRef<Promise<UserShortcutKeys> | null>(null)
  const reads: { [K in keyof SettingsDocuments]: ShallowRef<Promise<SettingsDocuments[K]> | null> } = {
    userSettings,
    shortcutKeys,
  }
  // The settings the form of this window started from: what it loaded, then
  // the form as its own last save got it. A save writes only the keys the
  // form changed against it.
  const knownSettings = shallowRef<UserSettings | null>(null)

  /** The record as this window read it, reading it at the first call; a failed read is tried again by the next call. */
  function readOnce<K extends keyof SettingsDocuments>(key: K, read: () => Promise<SettingsDocuments[K]>): Promise<SettingsDocuments[K]> {
    const slot = reads[key]
    slot.value ??= read().catch((e) => {
      slot.value = null
      throw e
    })
    return slot.value
  }

  function settingsKnown(record: UserSettings): void {
    knownSettings.value = structuredClone(record)
  }

  // Damaged files this window kept aside and began anew, under their kept
  // names, until the window has told the user.
  const keptAside = ref<string[]>([])

  function fileKeptAside(kept: string): void {
    keptAside.value.push(kept)
  }

  /** The kept names not told yet; each is answered once. */
  function takeKeptAside(): string[] {
    return keptAside.value.splice(0)
  }

  return { userSettings, shortcutKeys, knownSettings, readOnce, settingsKnown, keptAside, fileKeptAside, takeKeptAside }
})
