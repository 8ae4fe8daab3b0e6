import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { APP_DATA_DIR, settle } from '../platform/testing/fakeShell'
import { SettingsShell } from '../components/settings/testing'
import { checkShortcutRegistrable, createWakeUpHold, showMainWindow } from './wakeUpShortcut'

let shell: SettingsShell

beforeEach(() => {
  shell = new SettingsShell().install()
  setActivePinia(createPinia())
})

afterEach(() => setTransport(null))

describe('showMainWindow', () => {
  it('shows and then focuses the history window', async () => {
    await showMainWindow()
    expect(shell.windowActions).toEqual([
      { command: 'show', label: 'main' },
      { command: 'set_focus', label: 'main' },
    ])
  })

  it('does nothing when there is no history window', async () => {
    shell.windows.splice(0)
    await showMainWindow()
    expect(shell.windowActions).toEqual([])
  })
})

describe('checkShortcutRegistrable', () => {
  it('registers the combination and releases it again', async () => {
    await checkShortcutRegistrable('Ctrl+Shift+K')
    expect(shell.callsOf('plugin:global-shortcut|register')).toEqual([
      { shortcuts: ['Ctrl+Shift+K'], handler: expect.stringMatching(/^__CHANNEL__:\d+$/) },
    ])
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toEqual([{ shortcuts: ['Ctrl+Shift+K'] }])
    expect(shell.shortcuts.size).toBe(0)
  })

  it('rejects with the service text and leaves nothing registered', async () => {
    shell.refusedShortcuts.set('Ctrl+Ä', 'invalid shortcut "Ctrl+Ä": unknown key "Ä"')
    await expect(checkShortcutRegistrable('Ctrl+Ä')).rejects.toBe('invalid shortcut "Ctrl+Ä": unknown key "Ä"')
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toHaveLength(0)
  })

  it('a combination left held because its release failed still shows the history window', async () => {
    shell.failNext('plugin:global-shortcut|unregister', 'global shortcuts need an X11 display')
    await expect(checkShortcutRegistrable('Alt+J')).rejects.toBe('global shortcuts need an X11 display')
    shell.pressShortcut('Alt+J')
    await settle()
    expect(shell.windowActions.map((a) => a.command)).toEqual(['show', 'set_focus'])
  })
})

describe('the history page\'s hold on the wake-up combination', () => {
  function holdWithWakes() {
    const wakes: number[] = []
    return { hold: createWakeUpHold(() => wakes.push(wakes.length)), wakes }
  }

  function shortcutsFile(map: unknown): void {
    shell.writeText(`${APP_DATA_DIR}/userShortcutKeys.json`, JSON.stringify(map))
  }

  it('takes the stored combination, and each of its messages wakes the page', async () => {
    shortcutsFile({ wakeUpRoutine: { name: '唤醒程序', key: ['ctrl', 'alt', 'j'] } })
    const { hold, wakes } = holdWithWakes()
    await hold.takeStored()
    expect([...shell.shortcuts.keys()]).toEqual(['Ctrl+Alt+J'])
    shell.pressShortcut('Ctrl+Alt+J')
    shell.pressShortcut('Ctrl+Alt+J')
    expect(wakes).toHaveLength(2)
    expect(shell.logMessages(3)).toEqual(expect.arrayContaining(['注册快捷键：Ctrl+Alt+J', '快捷键未注册，注册快捷键']))
  })

  it('registers nothing for an empty key list', async () => {
    shortcutsFile({ wakeUpRoutine: { name: '唤醒程序', key: [] } })
    await holdWithWakes().hold.takeStored()
    expect(shell.callsOf('plugin:global-shortcut|is_registered')).toHaveLength(0)
    expect(shell.callsOf('plugin:global-shortcut|register')).toHaveLength(0)
  })

  it.each([
    ['a wake-up entry of null', { wakeUpRoutine: null }],
    ['keys that are no list', { wakeUpRoutine: { name: '唤醒程序', key: 'meta+c' } }],
    ['a key that is no text', { wakeUpRoutine: { name: '唤醒程序', key: ['meta', 3] } }],
  ])('registers the default combination for %s', async (_case, map) => {
    shortcutsFile(map)
    await holdWithWakes().hold.takeStored()
    expect(shell.callsOf('plugin:global-shortcut|register').map((args) => args.shortcuts)).toEqual([['Super+C']])
  })

  it('leaves a combination that is registered already alone', async () => {
    shell.shortcuts.set('Super+C', 99)
    await holdWithWakes().hold.takeStored()
    expect(shell.callsOf('plugin:global-shortcut|register')).toHaveLength(0)
    expect(shell.logMessages(3)).toContain('快捷键已注册')
  })

  it('rejects with the service text when the stored combination is refused', async () => {
    shell.refusedShortcuts.set('Super+C', 'shortcut Super+C is held by another application')
    await expect(holdWithWakes().hold.takeStored()).rejects.toBe('shortcut Super+C is held by another application')
  })

  it('moves to a new combination, releasing the held and the previous one once each', async () => {
    const { hold, wakes } = holdWithWakes()
    await hold.takeStored()
    await hold.moveTo({ accelerator: 'Ctrl+Shift+K', previous: 'Super+C' })
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toEqual([{ shortcuts: ['Super+C'] }])
    expect([...shell.shortcuts.keys()]).toEqual(['Ctrl+Shift+K'])
    shell.pressShortcut('Ctrl+Shift+K')
    expect(wakes).toHaveLength(1)
    await hold.moveTo({ accelerator: 'Alt+J', previous: 'Super+X' })
    expect(shell.callsOf('plugin:global-shortcut|unregister')[1]).toEqual({ shortcuts: ['Ctrl+Shift+K', 'Super+X'] })
    expect([...shell.shortcuts.keys()]).toEqual(['Alt+J'])
  })

  it.each([null, 'Alt+J', {}, { accelerator: '' }, { accelerator: 7 }])('ignores the payload %j', async (payload) => {
    await holdWithWakes().hold.moveTo(payload)
    expect(shell.calls.filter((c) => c.key.startsWith('plugin:global-shortcut'))).toEqual([])
  })

  it('logs a refused new combination and holds nothing', async () => {
    const { hold } = holdWithWakes()
    await hold.takeStored()
    shell.refusedShortcuts.set('Ctrl+Ä', 'invalid shortcut "Ctrl+Ä": unknown key "Ä"')
    await hold.moveTo({ accelerator: 'Ctrl+Ä', previous: 'Super+C' })
    expect(shell.logMessages(5)).toEqual(['注册快捷键失败:invalid shortcut "Ctrl+Ä": unknown key "Ä"'])
    expect(shell.shortcuts.size).toBe(0)
    // Nothing is held, so the next move releases only what it names.
    await hold.moveTo({ accelerator: 'Alt+J', previous: '' })
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toEqual([{ shortcuts: ['Super+C'] }])
  })
})
