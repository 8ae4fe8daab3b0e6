import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../platform/bridge'
import { settle } from '../../platform/testing/fakeShell'
import { SettingsShell } from './testing'
import { checkShortcutRegistrable, showMainWindow } from './wakeUpShortcut'

let shell: SettingsShell

beforeEach(() => {
  shell = new SettingsShell().install()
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
