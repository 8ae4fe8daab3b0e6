import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { APP_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { themeColorNames, themeList, type Theme } from './themeList'
import { useTheme } from './useTheme'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
let shell: FakeShell

const byId = (id: string) => themeList.find((t) => t.id === id)!

/** The 32 properties as the document's root holds them. */
function applied(): Record<string, string> {
  const style = document.documentElement.style
  return Object.fromEntries(themeColorNames.map((n) => [n, style.getPropertyValue(`--theme-${n}`)]))
}

function expectApplied(theme: Theme) {
  expect(applied()).toEqual(theme.colors)
}

beforeEach(() => {
  setActivePinia(createPinia())
  document.documentElement.removeAttribute('style')
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

describe('themes', () => {
  it('are four, each with all 32 colours', () => {
    expect(themeList.map((t) => [t.id, t.name])).toEqual([
      ['light', '浅色主题'],
      ['dark', '深色主题'],
      ['blue', '蓝色主题'],
      ['pink', '粉色主题'],
    ])
    expect(themeColorNames).toHaveLength(32)
    for (const theme of themeList) expect(Object.keys(theme.colors)).toEqual([...themeColorNames])
    expect(byId('dark').colors.border).toBe('rgba(253, 253, 253, 0.12)')
    expect(byId('pink').colors.togglePanelBtnBackgroundColor).toBe('rgb(181, 124, 143)')
  })

  it.each([
    ['no settings file', null, 'light', 'light'],
    ['dark stored', '{"theme":"dark"}', 'dark', 'dark'],
    ['an unknown id stored', '{"theme":"neon"}', 'neon', 'light'],
  ])('starts with %s', async (_name, file, id, colours) => {
    if (file) shell.writeText(SETTINGS, file)
    const { currentThemeId, themeColors, initializeTheme } = useTheme()
    await initializeTheme()
    expect(currentThemeId.value).toBe(id)
    expect(themeColors.value).toBe(byId(colours).colors)
    expectApplied(byId(colours))
  })

  it('starts in light and logs when the settings cannot be read', async () => {
    shell.writeText(SETTINGS, '{"theme":"dark"}')
    shell.failNext('plugin:fs|read_file', 'failed to read userSettings.json: Permission denied')
    const { currentThemeId, initializeTheme } = useTheme()
    await initializeTheme()
    expect(currentThemeId.value).toBe('light')
    expectApplied(byId('light'))
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(/^加载主题失败:/)
  })

  it('switching between any two themes leaves no colour of the previous one', async () => {
    const { toggleTheme } = useTheme()
    for (const from of themeList) {
      for (const to of themeList) {
        await toggleTheme(from.id)
        await toggleTheme(to.id)
        expectApplied(to)
      }
    }
  })

  it('a switch applies at once, stores the id keeping other settings, then broadcasts', async () => {
    shell.writeText(SETTINGS, '{"maxHistoryItems":42,"languages":"english"}')
    const { currentThemeId, toggleTheme } = useTheme()
    const switching = toggleTheme('dark')
    expect(currentThemeId.value).toBe('dark')
    expectApplied(byId('dark'))
    await switching
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ theme: 'dark', maxHistoryItems: 42, languages: 'english' })
    const keys = shell.calls.map((c) => c.key)
    expect(keys.indexOf('plugin:fs|write_text_file')).toBeLessThan(keys.indexOf('plugin:event|emit'))
    expect(shell.callsOf('plugin:event|emit')).toEqual([{ event: 'theme-changed', payload: 'dark' }])
    await settle()
    expect(shell.logMessages()).toContain('主题已切换为:dark')
  })

  it('an unknown id changes nothing and sends nothing; the current id is stored and sent again', async () => {
    const { currentThemeId, toggleTheme } = useTheme()
    await toggleTheme('neon')
    expect(currentThemeId.value).toBe('light')
    expect(shell.calls.map((c) => c.key)).toEqual(['plugin:log|log'])
    await settle()
    expect(shell.logMessages(5)).toEqual(['找不到主题:neon'])
    await toggleTheme('light')
    await toggleTheme('light')
    expect(shell.callsOf('plugin:event|emit')).toHaveLength(2)
  })

  it('a failed broadcast is logged and the new theme stays applied', async () => {
    shell.failNext('plugin:event|emit', 'no event loop')
    const { toggleTheme } = useTheme()
    await toggleTheme('blue')
    expectApplied(byId('blue'))
    await settle()
    expect(shell.logMessages(5)).toEqual(['切换主题失败:no event loop'])
  })

  it("follows other windows' switches without storing or sending, ignoring its own and unknown ids", async () => {
    const { currentThemeId, setupThemeListener } = useTheme()
    await setupThemeListener()
    shell.emitFromBackend('theme-changed', 'pink')
    await settle()
    expect(currentThemeId.value).toBe('pink')
    expectApplied(byId('pink'))
    shell.emitFromBackend('theme-changed', 'neon')
    shell.emitFromBackend('theme-changed', 'pink')
    await settle()
    expectApplied(byId('pink'))
    expect(shell.calls.map((c) => c.key)).toEqual(['plugin:event|listen'])
  })
})
