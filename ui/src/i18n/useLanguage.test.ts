import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { APP_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { languageList, trayTexts, useLanguage } from './useLanguage'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

describe('useLanguage', () => {
  it('every call shares one state per window', () => {
    expect(useLanguage().currentLanguage).toBe(useLanguage().currentLanguage)
  })

  it.each([
    ['no settings file', null, 'chinese', '剪贴板'],
    ['english stored', '{"languages":"english"}', 'english', 'Clipboard'],
    ['an unknown id stored', '{"languages":"klingon"}', 'klingon', '剪贴板'],
    ['an unreadable file', '{oops', 'chinese', '剪贴板'],
  ])('starts with %s', async (_name, file, id, title) => {
    if (file !== null) shell.writeText(SETTINGS, file)
    const { currentLanguageId, currentLanguage, initializeLanguage } = useLanguage()
    await initializeLanguage()
    expect(currentLanguageId.value).toBe(id)
    expect(currentLanguage.value.pages.list.title).toBe(title)
  })

  it('a switch shows the new texts at once, stores the id, keeps other settings and broadcasts after storing', async () => {
    shell.writeText(SETTINGS, '{"theme":"pink","maxItemSize":9}')
    const { currentLanguage, toggleLanguage } = useLanguage()
    const switching = toggleLanguage('english')
    expect(currentLanguage.value.pages.list.menu.program).toBe('Program')
    expect(currentLanguage.value.locale.name).toBe('en-US')
    await switching
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ languages: 'english', theme: 'pink', maxItemSize: 9 })
    const keys = shell.calls.map((c) => c.key)
    expect(keys.indexOf('plugin:fs|write_text_file')).toBeLessThan(keys.indexOf('plugin:event|emit'))
    expect(shell.callsOf('plugin:event|emit')).toEqual([{ event: 'language-changed', payload: 'english' }])
    await settle()
    expect(shell.logMessages()).toContain('语言已切换为:english')
  })

  it('an unknown id changes, stores and sends nothing; the current id is stored and sent again', async () => {
    const { currentLanguageId, toggleLanguage } = useLanguage()
    await toggleLanguage('klingon')
    expect(currentLanguageId.value).toBe('chinese')
    expect(shell.calls).toEqual([])
    await toggleLanguage('chinese')
    expect(shell.callsOf('plugin:event|emit')).toHaveLength(1)
  })

  it('a failed broadcast ends the switch quietly; the language stays', async () => {
    shell.failNext('plugin:event|emit', 'no event loop')
    const { currentLanguageId, toggleLanguage } = useLanguage()
    await expect(toggleLanguage('english')).resolves.toBeUndefined()
    expect(currentLanguageId.value).toBe('english')
    await settle()
    expect(shell.logMessages()).not.toContain('语言已切换为:english')
  })

  it('follows other windows, ignoring its own id and unknown ids, without storing or sending', async () => {
    const { currentLanguageId, setupLanguageListener } = useLanguage()
    await setupLanguageListener()
    shell.emitFromBackend('language-changed', 'english')
    await settle()
    expect(currentLanguageId.value).toBe('english')
    shell.emitFromBackend('language-changed', 'klingon')
    shell.emitFromBackend('language-changed', 'english')
    await settle()
    expect(currentLanguageId.value).toBe('english')
    expect(shell.calls.map((c) => c.key)).toEqual(['plugin:event|listen'])
  })

  it('gives the tray texts of a language, Chinese for an unknown id', () => {
    expect(trayTexts('english')).toEqual({ settings: 'Settings', checkUpdate: 'Check Update', about: 'About', restart: 'Restart', exit: 'Exit' })
    expect(trayTexts('klingon')).toEqual(trayTexts('chinese'))
    expect(trayTexts('chinese').exit).toBe('退出')
    expect(languageList.map((l) => [l.id, l.name])).toEqual([
      ['chinese', '简体中文'],
      ['english', 'English'],
    ])
  })
})
