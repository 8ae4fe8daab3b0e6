import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { useListFixedListen } from '../stores/listFixedListen'
import { currentWindow, defaultWindowOptions, openAboutWindow, openSettingsWindow, openTagsWindow, WindowManager } from './windowManager'

let shell: FakeShell

beforeEach(() => {
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

describe('WindowManager', () => {
  it.each([
    ['settings', openSettingsWindow, { label: 'settings', url: '/settings', width: 650, height: 500 }],
    ['tags', openTagsWindow, { label: 'tags', url: '/tags', width: 650, height: 500 }],
    ['about', openAboutWindow, { label: 'about', url: '/about', width: 350, height: 270 }],
  ])('opens %s hidden, centred, frameless, resizable and not on top', async (_label, open, own) => {
    open()
    await settle()
    expect(shell.createdWindows).toEqual([{ ...defaultWindowOptions, ...own }])
    expect(shell.createdWindows[0]).toMatchObject({
      visible: false,
      center: true,
      decorations: false,
      resizable: true,
      alwaysOnTop: false,
      dragDropEnabled: false,
      focus: true,
      title: '',
      minWidth: null,
    })
    expect(shell.logMessages()).toEqual(['-=-=-=-=-=开始创建窗口', 'window://created'])
  })

  it('sends every option, the caller overriding only what it names', async () => {
    await WindowManager.createWin({ label: 'about', url: '/about', width: 350, height: 270, resizable: false, alwaysOnTop: true, visible: true })
    await settle()
    const sent = shell.callsOf('plugin:webview|create_webview_window')[0].options
    expect(Object.keys(sent).sort()).toEqual(Object.keys(defaultWindowOptions).sort())
    expect(sent).toMatchObject({ resizable: false, alwaysOnTop: true, visible: true, width: 350, height: 270, label: 'about' })
  })

  it('brings an open window forward instead of creating it again', async () => {
    shell.windows.push('settings')
    openSettingsWindow()
    await settle()
    expect(shell.createdWindows).toEqual([])
    expect(shell.windowActions).toEqual([
      { command: 'show', label: 'settings' },
      { command: 'set_focus', label: 'settings' },
    ])
    expect(shell.logMessages()).toContain('窗口已存在>>settings')
  })

  it('logs a refused create request', async () => {
    shell.failNext('plugin:webview|create_webview_window', 'window limit reached')
    openTagsWindow()
    await settle()
    expect(shell.logMessages()).toEqual(['-=-=-=-=-=开始创建窗口', 'window create error!window limit reached'])
  })

  it('finds windows by label', async () => {
    shell.windows.push('tags')
    expect((await WindowManager.getWin('tags'))?.label).toBe('tags')
    expect(await WindowManager.getWin('about')).toBeNull()
    expect((await WindowManager.getAllWin()).map((w) => w.label)).toEqual(['main', 'tags'])
    await (await WindowManager.getWin('main'))!.hide()
    expect(shell.windowActions).toEqual([{ command: 'hide', label: 'main' }])
  })

  it('names the window the page runs in by the label the shell gave, and none outside the shell', async () => {
    window.__QM_LABEL__ = 'settings'
    try {
      await currentWindow()!.minimize()
      await currentWindow()!.maximize()
    } finally {
      delete window.__QM_LABEL__
    }
    expect(shell.windowActions).toEqual([
      { command: 'minimize', label: 'settings' },
      { command: 'maximize', label: 'settings' },
    ])
    expect(currentWindow()).toBeNull()
  })
})

describe('listFixedListen', () => {
  it('starts at 0 and follows fixed and unfiexed', () => {
    setActivePinia(createPinia())
    const store = useListFixedListen()
    expect(store.stateData()).toBe(0)
    store.fixed()
    expect(store.stateData()).toBe(1)
    store.unfiexed()
    expect(store.state).toBe(0)
  })
})
