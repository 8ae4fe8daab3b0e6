import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { APP_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { useSettingsStore } from '../stores/settings'
import {
  damagedStamp,
  decodeUtf8,
  defaultUserSettings,
  getShortcutKeys,
  getUserSettings,
  writeShortcutKeysText,
  saveLanguage,
  saveSettings,
  saveTheme,
  saveTrayLanguage,
  writeSettingsText,
  type UserSettings,
} from './settings'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
const SHORTCUTS = `${APP_DATA_DIR}/userShortcutKeys.json`
const LANGUAGE = `${APP_DATA_DIR}/language.json`

const DEFAULT_SETTINGS_TEXT =
  '{"theme":"light","powerOnSelfStart":false,"replaceGlobalHotkey":false,"languages":"chinese",' +
  '"maxHistoryItems":2000,"maxStorageSize":5000,"dataRetentionDays":30,"maxItemSize":50}'

let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

const defaultShortcutKeys = () => ({
  search: { name: '搜索', key: ['ctrl', 'f'] },
  wakeUpRoutine: { name: '唤醒程序', key: ['meta', 'c'] },
})

/** Starts a new page: empty caches, same files. */
function reloadPage() {
  setActivePinia(createPinia())
}

describe('loading', () => {
  it('first start: answers the defaults and writes both files with them', async () => {
    expect(await getUserSettings()).toEqual(defaultUserSettings)
    expect(await getShortcutKeys()).toEqual({
      search: { name: '搜索', key: ['ctrl', 'f'] },
      wakeUpRoutine: { name: '唤醒程序', key: ['meta', 'c'] },
    })
    await settle()
    expect(shell.readText(SETTINGS)).toBe(DEFAULT_SETTINGS_TEXT)
    expect(shell.readText(SHORTCUTS)).toBe('{"search":{"name":"搜索","key":["ctrl","f"]},"wakeUpRoutine":{"name":"唤醒程序","key":["meta","c"]}}')
    expect(shell.callsOf('plugin:fs|write_text_file')[0]).toEqual({
      path: 'userSettings.json',
      data: DEFAULT_SETTINGS_TEXT,
      options: { baseDir: 14 },
    })
    expect(shell.logMessages()).toEqual([
      '[渲染进程] 用户设置文件存在:false',
      '[渲染进程] 用户设置文件不存在, 创建默认用户设置',
      '[渲染进程] 用户快捷键文件存在:false',
      '[渲染进程] 用户快捷键文件不存在, 创建默认用户快捷键',
    ])
  })

  it.each([
    {
      name: 'a file with only the theme gains the other keys in order',
      file: '{"theme":"dark"}',
      record: { ...defaultUserSettings, theme: 'dark' },
      written: DEFAULT_SETTINGS_TEXT.replace('"light"', '"dark"'),
    },
    {
      name: 'a foreign key survives, written after the default keys',
      file: '{"extra":[1,{"a":2}],"languages":"english"}',
      record: { ...defaultUserSettings, languages: 'english', extra: [1, { a: 2 }] },
      written: DEFAULT_SETTINGS_TEXT.replace('"chinese"', '"english"').slice(0, -1) + ',"extra":[1,{"a":2}]}',
    },
    {
      name: 'a null value is answered as null',
      file: '{"theme":null}',
      record: { ...defaultUserSettings, theme: null },
      written: DEFAULT_SETTINGS_TEXT.replace('"light"', 'null'),
    },
    {
      name: 'a byte-order mark is dropped',
      file: '\uFEFF{"maxItemSize":7}',
      record: { ...defaultUserSettings, maxItemSize: 7 },
      written: DEFAULT_SETTINGS_TEXT.replace(':50}', ':7}'),
    },
    {
      name: 'a top level that is no object contributes nothing',
      file: '[1,2]',
      record: { ...defaultUserSettings },
      written: DEFAULT_SETTINGS_TEXT,
    },
  ])('$name', async ({ file, record, written }) => {
    shell.writeText(SETTINGS, file)
    expect(await getUserSettings()).toEqual(record)
    await settle()
    expect(shell.readText(SETTINGS)).toBe(written)
    expect(shell.logMessages()).toEqual(['[渲染进程] 用户设置文件存在:true', '[渲染进程] 加载用户设置:' + written])
  })

  it('a "__proto__" key stays a plain key and changes no prototype', async () => {
    shell.writeText(SETTINGS, '{"__proto__":{"polluted":true,"theme":"evil"},"theme":"dark"}')
    const settings = await getUserSettings()
    expect(Object.getPrototypeOf(settings)).toBe(Object.prototype)
    expect((settings as any).polluted).toBeUndefined()
    expect(({} as any).polluted).toBeUndefined()
    expect(settings.theme).toBe('dark')
    await settle()
    expect(shell.readText(SETTINGS)).toContain('"__proto__":{"polluted":true,"theme":"evil"}')
  })

  it('shortcuts merge one level deep: an entry replaces the default whole', async () => {
    shell.writeText(SHORTCUTS, '{"search":{"key":["alt","s"]},"custom":{"name":"x","key":["f2"]}}')
    expect(await getShortcutKeys()).toEqual({
      search: { key: ['alt', 's'] },
      wakeUpRoutine: { name: '唤醒程序', key: ['meta', 'c'] },
      custom: { name: 'x', key: ['f2'] },
    })
  })

  it.each([
    {
      name: 'a wrong type in a setting',
      file: '{"theme":5,"powerOnSelfStart":"yes","maxHistoryItems":"300","dataRetentionDays":-1,"extra":"kept"}',
      record: { ...defaultUserSettings, dataRetentionDays: -1, extra: 'kept' },
      warned: ['"theme" 的值类型不对: 5, 使用默认值', '"powerOnSelfStart" 的值类型不对: "yes", 使用默认值', '"maxHistoryItems" 的值类型不对: "300", 使用默认值'],
    },
    {
      name: 'objects and lists where a setting is a word or a number',
      file: '{"languages":["english"],"maxItemSize":{"mb":5},"replaceGlobalHotkey":0}',
      record: { ...defaultUserSettings },
      warned: ['"replaceGlobalHotkey" 的值类型不对: 0, 使用默认值', '"languages" 的值类型不对: ["english"], 使用默认值', '"maxItemSize" 的值类型不对: {"mb":5}, 使用默认值'],
    },
  ])('settings: $name count as missing, each named in a warning', async ({ file, record, warned }) => {
    shell.writeText(SETTINGS, file)
    expect(await getUserSettings()).toEqual(record)
    await settle()
    expect(JSON.parse(shell.readText(SETTINGS)!)).toEqual(record)
    expect(shell.logMessages(4)).toEqual(warned.map((w) => '[渲染进程] 用户设置中 ' + w))
  })

  it.each([
    {
      name: 'a key list written as one text',
      file: '{"search":{"name":"搜索","key":"ctrl+f"},"wakeUpRoutine":{"name":"唤醒程序","key":["alt","w"]}}',
      record: { search: { name: '搜索', key: ['ctrl', 'f'] }, wakeUpRoutine: { name: '唤醒程序', key: ['alt', 'w'] } },
      warned: ['"search" 的值类型不对: {"name":"搜索","key":"ctrl+f"}, 使用默认值'],
    },
    {
      name: 'a key that is no text, a name that is no text, an entry that is no object',
      file: '{"wakeUpRoutine":{"key":["meta",3]},"search":{"name":7,"key":["f3"]},"custom":"ctrl+k","other":{"key":["f4"]}}',
      record: { ...defaultShortcutKeys(), other: { key: ['f4'] } },
      warned: [
        '"search" 的值类型不对: {"name":7,"key":["f3"]}, 使用默认值',
        '"wakeUpRoutine" 的值类型不对: {"key":["meta",3]}, 使用默认值',
        '"custom" 的值类型不对: "ctrl+k", 已忽略',
      ],
    },
    {
      name: 'null entries',
      file: '{"search":null,"wakeUpRoutine":{"key":null}}',
      record: defaultShortcutKeys(),
      warned: ['"search" 的值类型不对: null, 使用默认值', '"wakeUpRoutine" 的值类型不对: {"key":null}, 使用默认值'],
    },
  ])('shortcuts: $name count as missing, each named in a warning', async ({ file, record, warned }) => {
    shell.writeText(SHORTCUTS, file)
    expect(await getShortcutKeys()).toEqual(record)
    await settle()
    expect(JSON.parse(shell.readText(SHORTCUTS)!)).toEqual(record)
    expect(shell.logMessages(4)).toEqual(warned.map((w) => '[渲染进程] 用户快捷键中 ' + w))
  })

  it('an empty key list is a shortcut and stays as stored', async () => {
    shell.writeText(SHORTCUTS, '{"wakeUpRoutine":{"name":"x","key":[]}}')
    expect((await getShortcutKeys()).wakeUpRoutine).toEqual({ name: 'x', key: [] })
    expect(shell.logMessages(4)).toEqual([])
  })

  it('a theme save corrects a wrong type it finds rather than writing it back', async () => {
    shell.writeText(SETTINGS, '{"maxStorageSize":"lots","maxHistoryItems":300}')
    await saveTheme('dark')
    expect(JSON.parse(shell.readText(SETTINGS)!)).toEqual({ ...defaultUserSettings, theme: 'dark', maxHistoryItems: 300 })
  })
})

describe('a file that is not JSON', () => {
  const NOW = new Date(2024, 2, 5, 7, 8, 9)
  const KEPT = '.damaged-2024-03-05_07-08-09'

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(NOW)
  })
  afterEach(() => vi.useRealTimers())

  it('names a kept file by the local time, as the damaged history is', () => {
    expect(damagedStamp(NOW)).toBe('2024-03-05_07-08-09')
    expect(damagedStamp(new Date(2025, 11, 31, 23, 59, 0))).toBe('2025-12-31_23-59-00')
  })

  it.each([
    { name: 'empty', bytes: [] as number[] },
    { name: 'cut short', bytes: [...new TextEncoder().encode('{"theme": "dark",')] },
    { name: 'not UTF-8 at all', bytes: [0xff, 0xfe, 0x00, 0x7b, 0x80] },
  ])('$name: is kept aside byte for byte, the defaults take its place, the window is told once', async ({ bytes }) => {
    shell.files.set(SETTINGS, Uint8Array.from(bytes))
    expect(await getUserSettings()).toEqual(defaultUserSettings)
    await settle()
    expect([...shell.files.get(SETTINGS + KEPT)!]).toEqual(bytes)
    expect(shell.readText(SETTINGS)).toBe(DEFAULT_SETTINGS_TEXT)
    expect(useSettingsStore().takeKeptAside()).toEqual(['userSettings.json' + KEPT])
    expect(shell.logMessages(5)).toEqual([
      expect.stringMatching(/^\[渲染进程\] 用户设置文件已损坏\(.+\), 已保留为 userSettings\.json\.damaged-2024-03-05_07-08-09, 使用默认用户设置$/),
    ])
    // The next page reads the defaults now stored: nothing more is kept or told.
    reloadPage()
    expect(await getUserSettings()).toEqual(defaultUserSettings)
    expect(useSettingsStore().takeKeptAside()).toEqual([])
    expect([...shell.files.keys()].filter((f) => f.includes('.damaged-'))).toHaveLength(1)
  })

  it('the shortcut file too; a name already taken gets a number', async () => {
    shell.writeText(SHORTCUTS, '{"wakeUpRoutine":')
    shell.writeText(SHORTCUTS + KEPT, 'older')
    shell.writeText(SHORTCUTS + KEPT + '-2', 'older still')
    expect(await getShortcutKeys()).toEqual(defaultShortcutKeys())
    await settle()
    expect(shell.readText(SHORTCUTS + KEPT + '-3')).toBe('{"wakeUpRoutine":')
    expect(shell.readText(SHORTCUTS + KEPT)).toBe('older')
    expect(JSON.parse(shell.readText(SHORTCUTS)!)).toEqual(defaultShortcutKeys())
    expect(useSettingsStore().takeKeptAside()).toEqual(['userShortcutKeys.json' + KEPT + '-3'])
  })

  it('one page reading it from several places keeps it aside once', async () => {
    shell.writeText(SETTINGS, '')
    await Promise.all([getUserSettings(), getUserSettings(), getUserSettings()])
    await settle()
    expect(useSettingsStore().takeKeptAside()).toHaveLength(1)
  })

  it('is left alone when it cannot be kept aside, and the get fails as before', async () => {
    shell.writeText(SETTINGS, '{"theme": "dark",')
    shell.failNext('plugin:fs|write_text_file', 'disk full')
    await expect(getUserSettings()).rejects.toBe('disk full')
    await settle()
    expect(shell.readText(SETTINGS)).toBe('{"theme": "dark",')
    expect(useSettingsStore().takeKeptAside()).toEqual([])
    // The next get tries again.
    expect(await getUserSettings()).toEqual(defaultUserSettings)
    expect(shell.readText(SETTINGS + KEPT)).toBe('{"theme": "dark",')
  })
})

describe('reading', () => {
  it('reads the file once per page: later gets answer the cache, which saves do not change', async () => {
    shell.writeText(SETTINGS, '{"theme":"blue"}')
    const first = await getUserSettings()
    await saveTheme('pink')
    await saveSettings({ ...first, maxHistoryItems: 10 })
    expect(await getUserSettings()).toBe(first)
    expect(first.theme).toBe('blue')
    expect(shell.callsOf('plugin:fs|read_file').length).toBe(3) // the load, then one read per save
    reloadPage()
    // The form did not touch the theme, so the switch to pink stands.
    expect(await getUserSettings()).toMatchObject({ theme: 'pink', maxHistoryItems: 10 })
  })

  it.each([
    [[0x61, 0xef, 0xbb, 0xbf, 0x62], 'a\uFEFFb'],
    [[0xef, 0xbb, 0xbf, 0x7b, 0x7d], '{}'],
    [[0xe6, 0x90, 0x9c, 0xe7, 0xb4, 0xa2], '搜索'],
    [[0x61, 0xff, 0x62], 'a\uFFFDb'],
    [[0xe6, 0x90], '\uFFFD'],
  ])('decodes %j as %j', (bytes, text) => {
    expect(decodeUtf8(Uint8Array.from(bytes))).toBe(text)
  })
})

describe('saving', () => {
  it('a theme switch keeps the storage limits saved before', async () => {
    shell.writeText(SETTINGS, '{"maxHistoryItems":300,"dataRetentionDays":-1,"mine":true}')
    await saveTheme('dark')
    expect(JSON.parse(shell.readText(SETTINGS)!)).toEqual({
      ...defaultUserSettings,
      theme: 'dark',
      maxHistoryItems: 300,
      dataRetentionDays: -1,
      mine: true,
    })
  })

  it('a language change right after a settings save keeps the limits just saved', async () => {
    const form: UserSettings = { ...(await getUserSettings()), maxStorageSize: 123, languages: 'english' }
    expect(await saveSettings(form)).toBe(true)
    await saveLanguage('english')
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ maxStorageSize: 123, languages: 'english' })
  })

  it('a settings save keeps a theme another window chose meanwhile', async () => {
    const form: UserSettings = { ...(await getUserSettings()) }
    // The history window switches the theme while the settings form is open.
    shell.writeText(SETTINGS, DEFAULT_SETTINGS_TEXT.replace('"light"', '"dark"'))
    expect(await saveSettings({ ...form, maxHistoryItems: 500 })).toBe(true)
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ theme: 'dark', maxHistoryItems: 500 })
    expect(await saveSettings({ ...form, maxHistoryItems: 600 })).toBe(true)
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ theme: 'dark', maxHistoryItems: 600 })
  })

  it('a value changed back to what the window first loaded is still written', async () => {
    const form: UserSettings = { ...(await getUserSettings()) }
    await saveSettings({ ...form, maxHistoryItems: 3000 })
    await saveSettings({ ...form, maxHistoryItems: 2000 })
    expect(JSON.parse(shell.readText(SETTINGS)!).maxHistoryItems).toBe(2000)
  })

  it('a settings save writes the keys in order and keeps foreign keys', async () => {
    shell.writeText(SETTINGS, '{"zeta":1}')
    const form = { ...(await getUserSettings()), powerOnSelfStart: true }
    await saveSettings(form)
    expect(shell.readText(SETTINGS)).toBe(DEFAULT_SETTINGS_TEXT.replace('"powerOnSelfStart":false', '"powerOnSelfStart":true').slice(0, -1) + ',"zeta":1}')
  })

  it.each([
    { file: SETTINGS, get: getUserSettings, write: writeSettingsText, name: '用户设置', failure: '用户配置保存失败', zeta: 1 },
    { file: SHORTCUTS, get: getShortcutKeys, write: writeShortcutKeysText, name: '用户快捷键', failure: '用户快捷键保存失败', zeta: { key: ['f9'] } },
  ])('$name: a stored file is read, written back merged, and a failed write is named', async ({ file, get, write, name, failure, zeta }) => {
    shell.writeText(file, JSON.stringify({ zeta }))
    const record = await get()
    await settle()
    expect(record).toMatchObject({ zeta })
    expect(shell.readText(file)).toBe(JSON.stringify(record))
    expect(shell.logMessages()).toEqual([`[渲染进程] ${name}文件存在:true`, `[渲染进程] 加载${name}:` + JSON.stringify(record)])
    shell.failNext('plugin:fs|write_text_file', 'disk full')
    expect(await write('{}')).toBe(false)
    expect(shell.readText(file)).toBe(JSON.stringify(record))
    expect(shell.logMessages(5)).toEqual([failure + 'disk full'])
  })

  it('a failed write logs and answers false', async () => {
    shell.failNext('plugin:fs|write_text_file', 'disk full')
    expect(await writeSettingsText('{}')).toBe(false)
    shell.failNext('plugin:fs|write_text_file', 'disk full')
    expect(await saveSettings({ ...defaultUserSettings })).toBe(false)
    await settle()
    expect(shell.logMessages(5)).toEqual(['用户配置保存失败disk full', '用户配置保存失败disk full'])
  })

  it('a theme save leaves an unreadable file alone', async () => {
    shell.writeText(SETTINGS, 'not json')
    await saveTheme('dark')
    expect(shell.readText(SETTINGS)).toBe('not json')
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(/^用户配置保存失败/)
  })
})

describe('tray texts', () => {
  const tray = { exit: 'Exit', settings: 'Settings', about: 'About', restart: 'Restart', checkUpdate: 'Check Update' }
  const TEXT = '{"tray":{"settings":"Settings","checkUpdate":"Check Update","about":"About","restart":"Restart","exit":"Exit"}}'

  it('creates a missing file through a resource and closes it', async () => {
    expect(await saveTrayLanguage(tray)).toBe(true)
    expect(shell.readText(LANGUAGE)).toBe(TEXT)
    expect(shell.calls.map((c) => c.key)).toEqual([
      'plugin:fs|exists',
      'plugin:fs|create',
      'plugin:fs|write',
      'plugin:resources|close',
    ])
  })

  it('replaces the whole content of an existing file', async () => {
    shell.writeText(LANGUAGE, '{"tray":{"settings":"设置","checkUpdate":"检查更新","about":"关于","restart":"重启","exit":"退出"},"x":1}')
    expect(await saveTrayLanguage(tray)).toBe(true)
    expect(shell.readText(LANGUAGE)).toBe(TEXT)
  })

  it('logs and answers false on a failure, closing what it created', async () => {
    shell.failNext('plugin:fs|write', 'disk full')
    expect(await saveTrayLanguage(tray)).toBe(false)
    expect(shell.callsOf('plugin:resources|close')).toHaveLength(1)
    await settle()
    expect(shell.logMessages(5)).toEqual(['语言配置保存失败disk full'])
  })
})
