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

/** Whether a value may stand under a key; a value that may not counts as missing. */
type ValueCheck = (value: unknown) => boolean

const isText: ValueCheck = (value) => typeof value === 'string'
const isBoolean: ValueCheck = (value) => typeof value === 'boolean'
const isNumber: ValueCheck = (value) => typeof value === 'number' && Number.isFinite(value)
// null is "no value": the settings window stores an emptied number input so,
// and the theme and language fall back to their defaults for it.
const orNull =
  (check: ValueCheck): ValueCheck =>
  (value) =>
    value === null || check(value)

const SETTING_CHECKS: Record<keyof typeof defaultUserSettings, ValueCheck> = {
  theme: orNull(isText),
  powerOnSelfStart: orNull(isBoolean),
  replaceGlobalHotkey: orNull(isBoolean),
  languages: orNull(isText),
  maxHistoryItems: orNull(isNumber),
  maxStorageSize: orNull(isNumber),
  dataRetentionDays: orNull(isNumber),
  maxItemSize: orNull(isNumber),
}

/** A `ShortcutSetting`: a list of key names, and a name when it has one. */
const isShortcutSetting: ValueCheck = (value) => {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false
  const entry = value as Record<string, unknown>
  return (
    Array.isArray(entry.key) && entry.key.every(isText) && (!hasOwn(entry, 'name') || isText(entry.name))
  )
}

/**
 * The merge of `mergeOverDefaults`, where a value of the wrong type counts as
 * missing: a default key takes its default, another key is left out. Each
 * such key is logged, so the user learns which one the file got wrong.
 */
function mergeChecked<T extends object>(stored: StoredFile<T>, parsed: unknown): T {
  const merged = mergeOverDefaults(stored.defaults as T, parsed) as Record<string, unknown>
  const defaults = stored.defaults as Record<string, unknown>
  for (const key of Object.keys(merged)) {
    const value = ownValue(merged, key)
    const known = hasOwn(defaults, key)
    if (stored.accepts(key, value)) continue
    if (known) setOwn(merged, key, structuredClone(defaults[key]))
    else delete merged[key]
    log.warn(
      `[渲染进程] ${stored.name}中 ${JSON.stringify(key)} 的值类型不对: ${JSON.stringify(value)}, ` +
        (known ? '使用默认值' : '已忽略'),
    )
  }
  return merged as T
}

async function fileExists(path: string): Promise<boolean> {
  return fsCommands.exists(path, { baseDir: APP_DATA })
}

async function readFileBytes(path: string): Promise<Uint8Array> {
  const bytes = await fsCommands.readFile(path, { baseDir: APP_DATA })
  return bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)
}

async function readJsonFile(path: string): Promise<unknown> {
  return JSON.parse(decodeUtf8(await readFileBytes(path)))
}

async function writeTextFile(path: string, text: string | Uint8Array): Promise<void> {
  await fsCommands.writeTextFile(path, text, { baseDir: APP_DATA })
}

/** The stored settings merged over the defaults, or a copy of the defaults when there is no file. */
async function readStoredSettings(): Promise<UserSettings> {
  if (!(await fileExists(SETTINGS_FILE))) return structuredClone(defaultUserSettings) as UserSettings
  return mergeChecked(SETTINGS, await readJsonFile(SETTINGS_FILE))
}

/** Local time as "yyyy-MM-dd_HH-mm-ss", the stamp a damaged history is kept under too. */
export function damagedStamp(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return (
    `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}_` +
    `${two(now.getHours())}-${two(now.getMinutes())}-${two(now.getSeconds())}`
  )
}

/**
 * Copies the bytes of a damaged file to "<name>.damaged-<stamp>" (with "-2",
 * "-3"... when taken) beside it; answers the name it was kept under.
 */
async function keepAside(file: string, bytes: Uint8Array): Promise<string> {
  const first = `${file}.damaged-${damagedStamp(new Date())}`
  let kept = first
  for (let n = 2; await fileExists(kept); n++) kept = `${first}-${n}`
  await writeTextFile(kept, bytes)
  return kept
}

// ---------------------------------------------------------------- the two files

/** A file of this module with its defaults and the words its log lines use. */
interface StoredFile<T> {
  file: string
  defaults: Readonly<T>
  /** Whether the value may stand under the key. */
  accepts: (key: string, value: unknown) => boolean
  /** What the load lines call the file's content. */
  name: string
  writeFailure: string
}

const SETTINGS: StoredFile<UserSettings> = {
  file: SETTINGS_FILE,
  defaults: defaultUserSettings,
  // Keys of others' are kept as they stand.
  accepts: (key, value) => !hasOwn(SETTING_CHECKS, key) || SETTING_CHECKS[key as keyof typeof SETTING_CHECKS](value),
  name: '用户设置',
  writeFailure: '用户配置保存失败',
}

const SHORTCUTS: StoredFile<UserShortcutKeys> = {
  file: SHORTCUTS_FILE,
  defaults: defaultShortcutKeys,
  // Every entry is listed and turned into key texts: each must be a shortcut.
  accepts: (_key, value) => isShortcutSetting(value),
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
  const bytes = await readFileBytes(stored.file)
  let parsed: unknown
  try {
    parsed = JSON.parse(decodeUtf8(bytes))
  } catch (e) {
    if (!(e instanceof SyntaxError)) throw e
    return startAnew(stored, bytes, e)
  }
  const merged = mergeChecked(stored, parsed)
  const text = JSON.stringify(merged)
  void writeStoredText(stored, text)
  log.info(`[渲染进程] 加载${stored.name}:` + text)
  return merged
}

/**
 * A file that is not JSON (emptied, cut short, written over by something
 * else) would fail every start: it is kept aside as it was, the defaults take
 * its place, and the window tells the user once. When it cannot be kept
 * aside, it is left alone and the load fails.
 */
async function startAnew<T extends object>(stored: StoredFile<T>, bytes: Uint8Array, damage: SyntaxError): Promise<T> {
  const kept = await keepAside(stored.file, bytes)
  log.error(`[渲染进程] ${stored.name}文件已损坏(${damage.message}), 已保留为 ${kept}, 使用默认${stored.name}`)
  void writeStoredText(stored, JSON.stringify(stored.defaults))
  useSettingsStore().fileKeptAside(kept)
  return structuredClone(stored.defaults) as T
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
