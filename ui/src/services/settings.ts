// The user's settings and shortcuts ("userSettings.json",
// "userShortcutKeys.json") and the tray texts ("language.json"), all in the
// application data directory. Each window reads each file once into its
// settings store.

import { errorMessage } from '../platform/bridge'
import { BaseDir, fsCommands } from '../platform/commands'
import * as log from '../platform/log'
import { useSettingsStore } from '../stores/settings'

/** Base directory number of the application data directory for the file service. */
export const APP_DATA = BaseDir.AppData

const SETTINGS_FILE = 'userSettings.json'
const SHORTCUTS_FILE = 'userShortcutKeys.json'
const LANGUAGE_FILE = 'language.json'

export interface UserSettings {
  theme: string
  powerOnSelfStart: boolean
  replaceGlobalHotkey: boolean
  languages: string
  maxHistoryItems: number
  maxStorageSize: number
  dataRetentionDays: number
  maxItemSize: number
  [other: string]: unknown
}

export interface ShortcutSetting {
  name: string
  key: string[]
}

export type UserShortcutKeys = Record<string, ShortcutSetting>

export interface Tray {
  settings: string
  checkUpdate: string
  about: string
  restart: string
  exit: string
}

export const defaultUserSettings: Readonly<UserSettings> = Object.freeze({
  theme: 'light',
  powerOnSelfStart: false,
  replaceGlobalHotkey: false,
  languages: 'chinese',
  maxHistoryItems: 2000,
  maxStorageSize: 5000,
  dataRetentionDays: 30,
  maxItemSize: 50,
})

export const defaultShortcutKeys: Readonly<UserShortcutKeys> = Object.freeze({
  search: { name: '搜索', key: ['ctrl', 'f'] },
  wakeUpRoutine: { name: '唤醒程序', key: ['meta', 'c'] },
})

// ---------------------------------------------------------------- helpers

/** UTF-8 as the WHATWG decoder reads it: a leading BOM dropped, bad sequences as U+FFFD. */
export function decodeUtf8(bytes: Uint8Array | number[]): string {
  return new TextDecoder('utf-8').decode(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes))
}

function hasOwn(record: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, key)
}

function ownValue(record: Record<string, unknown>, key: string): unknown {
  return hasOwn(record, key) ? record[key] : undefined
}

function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

function setOwn(record: Record<string, unknown>, key: string, value: unknown): void {
  // defineProperty, so a key like "__proto__" stays a plain key of the record.
  Object.defineProperty(record, key, { value, enumerable: true, writable: true, configurable: true })
}

/**
 * The file's top-level keys over a copy of the defaults: default keys keep
 * their order, other keys follow in the file's order. Values are taken as
 * they stand. A top level that is not an object contributes nothing.
 */
export function mergeOverDefaults<T extends object>(defaults: T, parsed: unknown): T {
  const merged = structuredClone(defaults) as Record<string, unknown>
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return merged as T
  for (const key of Object.keys(parsed)) setOwn(merged, key, ownValue(parsed as Record<string, unknown>, key))
  return merged as T
}

async function fileExists(path: string): Promise<boolean> {
  return fsCommands.exists(path, { baseDir: APP_DATA })
}

async function readJsonFile(path: string): Promise<unknown> {
  const bytes = await fsCommands.readFile(path, { baseDir: APP_DATA })
  return JSON.parse(decodeUtf8(bytes))
}

async function writeTextFile(path: string, text: string): Promise<void> {
  await fsCommands.writeTextFile(path, text, { baseDir: APP_DATA })
}

/** The stored settings merged over the defaults, or a copy of the defaults when there is no file. */
async function readStoredSettings(): Promise<UserSettings> {
  if (!(await fileExists(SETTINGS_FILE))) return structuredClone(defaultUserSettings) as UserSettings
  return mergeOverDefaults(defaultUserSettings as UserSettings, await readJsonFile(SETTINGS_FILE))
}

// ---------------------------------------------------------------- the two files

/** A file of this module with its defaults and the words its log lines use. */
interface StoredFile<T> {
  file: string
  defaults: Readonly<T>
  /** What the load lines call the file's content. */
  name: string
  writeFailure: string
}

const SETTINGS: StoredFile<UserSettings> = {
  file: SETTINGS_FILE,
  defaults: defaultUserSettings,
  name: '用户设置',
  writeFailure: '用户配置保存失败',
}

const SHORTCUTS: StoredFile<UserShortcutKeys> = {
  file: SHORTCUTS_FILE,
  defaults: defaultShortcutKeys,
  name: '用户快捷键',
  writeFailure: '用户快捷键保存失败',
}

/** Writes the file whole; false (and logged) when it could not be written. */
async function writeStoredText(stored: StoredFile<unknown>, text: string): Promise<boolean> {
  try {
    await writeTextFile(stored.file, text)
    return true
  } catch (e) {
    log.error(stored.writeFailure + errorMessage(e))
    return false
  }
}

export function writeSettingsText(text: string): Promise<boolean> {
  return writeStoredText(SETTINGS, text)
}

export function writeShortcutKeysText(text: string): Promise<boolean> {
  return writeStoredText(SHORTCUTS, text)
}

/**
 * The file merged over its defaults, written back so (the defaults when there
 * is no file). The write is not waited for: the page goes on with what it read.
 */
async function loadStored<T extends object>(stored: StoredFile<T>): Promise<T> {
  const exists = await fileExists(stored.file)
  log.info(`[渲染进程] ${stored.name}文件存在:` + exists)
  if (!exists) {
    log.info(`[渲染进程] ${stored.name}文件不存在, 创建默认${stored.name}`)
    void writeStoredText(stored, JSON.stringify(stored.defaults))
    return structuredClone(stored.defaults) as T
  }
  const merged = mergeOverDefaults(stored.defaults as T, await readJsonFile(stored.file))
  const text = JSON.stringify(merged)
  void writeStoredText(stored, text)
  log.info(`[渲染进程] 加载${stored.name}:` + text)
  return merged
}

// ---------------------------------------------------------------- settings

export async function loadSettings(): Promise<UserSettings> {
  const settings = await loadStored(SETTINGS)
  useSettingsStore().settingsKnown(settings)
  return settings
}

export function getUserSettings(): Promise<UserSettings> {
  return useSettingsStore().readOnce('userSettings', loadSettings)
}

async function saveSettingKey(key: 'theme' | 'languages', id: string): Promise<void> {
  let stored: UserSettings
  try {
    stored = await readStoredSettings()
  } catch (e) {
    // An unreadable file is left as it is rather than replaced by defaults.
    log.error('用户配置保存失败' + errorMessage(e))
    return
  }
  stored[key] = id
  await writeSettingsText(JSON.stringify(stored))
}

export async function saveTheme(themeId: string): Promise<void> {
  await saveSettingKey('theme', themeId)
}

export async function saveLanguage(languageId: string): Promise<void> {
  await saveSettingKey('languages', languageId)
}

/**
 * Writes the form's settings. Keys the form left as they were when it was
 * loaded or last saved keep what the file holds now, so a theme or language switched in
 * another window meanwhile is not written back over.
 */
export async function saveSettings(record: UserSettings): Promise<boolean> {
  try {
    let target: UserSettings
    try {
      target = await readStoredSettings()
    } catch {
      // The file cannot be read: write the form whole, over the defaults.
      target = mergeOverDefaults(defaultUserSettings as UserSettings, {})
    }
    const store = useSettingsStore()
    const knownSettings = store.knownSettings
    for (const key of Object.keys(record)) {
      const value = ownValue(record, key)
      const unchanged = knownSettings !== null && sameValue(value, ownValue(knownSettings, key))
      if (!unchanged || !hasOwn(target, key)) setOwn(target, key, value)
    }
    await writeTextFile(SETTINGS_FILE, JSON.stringify(target))
    store.settingsKnown(record)
    return true
  } catch (e) {
    log.error('用户配置保存失败' + errorMessage(e))
    return false
  }
}

// ---------------------------------------------------------------- shortcuts

export function loadShortcutKeys(): Promise<UserShortcutKeys> {
  return loadStored(SHORTCUTS)
}

export function getShortcutKeys(): Promise<UserShortcutKeys> {
  return useSettingsStore().readOnce('shortcutKeys', loadShortcutKeys)
}

// ---------------------------------------------------------------- tray texts

export async function saveTrayLanguage(tray: Tray): Promise<boolean> {
  try {
    const text = JSON.stringify({
      tray: {
        settings: tray.settings,
        checkUpdate: tray.checkUpdate,
        about: tray.about,
        restart: tray.restart,
        exit: tray.exit,
      },
    })
    if (await fileExists(LANGUAGE_FILE)) {
      await writeTextFile(LANGUAGE_FILE, text)
    } else {
      const rid = await fsCommands.create(LANGUAGE_FILE, { baseDir: APP_DATA })
      try {
        await fsCommands.write(rid, new TextEncoder().encode(text))
      } finally {
        await fsCommands.closeResource(rid)
      }
    }
    return true
  } catch (e) {
    log.error('语言配置保存失败' + errorMessage(e))
    return false
  }
}
