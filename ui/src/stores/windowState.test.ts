import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { useLanguage } from '../i18n/useLanguage'
import { setTransport } from '../platform/bridge'
import { frameReady, holdReadiness } from '../platform/readiness'
import { APP_DATA_DIR, FakeShell } from '../platform/testing/fakeShell'
import { getShortcutKeys, getUserSettings } from '../services/settings'
import { useTheme } from '../themes/useTheme'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
const SHORTCUTS = `${APP_DATA_DIR}/userShortcutKeys.json`
let shell: FakeShell

/** A window's state lives in its Pinia: a new one is a page loaded afresh. */
function newWindow(): Pinia {
  const pinia = createPinia()
  setActivePinia(pinia)
  return pinia
}

beforeEach(() => {
  shell = new FakeShell().install()
  delete document.documentElement.dataset.ready
})
afterEach(() => setTransport(null))

describe('the state of a window', () => {
  it('starts anew with a fresh Pinia, and each window keeps its own', async () => {
    shell.writeText(SETTINGS, '{"theme":"dark","languages":"english"}')
    const first = newWindow()
    await useTheme().initializeTheme()
    await useLanguage().initializeLanguage()
    expect([useTheme().currentThemeId.value, useLanguage().currentLanguageId.value]).toEqual(['dark', 'english'])

    newWindow()
    expect([useTheme().currentThemeId.value, useLanguage().currentLanguageId.value]).toEqual(['light', 'chinese'])
    // The new window reads the file again instead of the first window's copy.
    shell.writeText(SETTINGS, '{"theme":"blue","languages":"chinese"}')
    await useTheme().initializeTheme()
    expect(useTheme().currentThemeId.value).toBe('blue')
    expect((await getUserSettings()).theme).toBe('blue')

    setActivePinia(first)
    expect([useTheme().currentThemeId.value, useLanguage().currentLanguageId.value]).toEqual(['dark', 'english'])
    expect((await getUserSettings()).theme).toBe('dark')
  })

  it('reads the shortcut file once per window', async () => {
    shell.writeText(SHORTCUTS, '{"search":{"name":"搜索","key":["alt","s"]}}')
    newWindow()
    expect((await getShortcutKeys()).search.key).toEqual(['alt', 's'])
    shell.writeText(SHORTCUTS, '{"search":{"name":"搜索","key":["ctrl","k"]}}')
    expect((await getShortcutKeys()).search.key).toEqual(['alt', 's'])
    newWindow()
    expect((await getShortcutKeys()).search.key).toEqual(['ctrl', 'k'])
  })

  it('marks the page ready by the holds of its own window only', () => {
    newWindow()
    holdReadiness() // a view of a page that went away, never released
    newWindow()
    frameReady()
    expect(document.documentElement.dataset.ready).toBe('1')
  })
})
