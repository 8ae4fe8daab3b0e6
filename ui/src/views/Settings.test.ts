import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { mountPage, SettingsShell, toasts } from '../components/settings/testing'
import { WAKE_UP_CHANGED } from '../services/wakeUpShortcut'
import { useLanguage } from '../i18n/useLanguage'
import { listen, setTransport } from '../platform/bridge'
import { APP_DATA_DIR, settle } from '../platform/testing/fakeShell'
import Settings from './Settings.vue'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
const SHORTCUTS = `${APP_DATA_DIR}/userShortcutKeys.json`
const LANGUAGE = `${APP_DATA_DIR}/language.json`

const STORED = {
  theme: 'dark',
  powerOnSelfStart: false,
  replaceGlobalHotkey: false,
  languages: 'chinese',
  maxHistoryItems: 2000,
  maxStorageSize: 5000,
  dataRetentionDays: 30,
  maxItemSize: 50,
}

let shell: SettingsShell
let wrapper: VueWrapper | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  shell = new SettingsShell().install()
  shell.writeText(SETTINGS, JSON.stringify(STORED))
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  setTransport(null)
})

async function openWindow(): Promise<VueWrapper> {
  wrapper = mountPage(Settings)
  await settle()
  return wrapper
}

const button = (w: VueWrapper, name: 'save' | 'reset') => w.find(`[data-test="${name}"]`)
const isEnabled = (w: VueWrapper, name: 'save' | 'reset') => button(w, name).attributes('disabled') === undefined

async function click(w: VueWrapper, selector: string): Promise<void> {
  await w.find(selector).trigger('click')
  await settle()
}

async function selectTab(w: VueWrapper, label: string): Promise<void> {
  const item = w.findAll('.n-menu-item-content').find((element) => element.text() === label)
  if (!item) throw new Error(`no menu item ${label}`)
  await item.trigger('click')
  await settle()
}

/** Sets a storage limit as its number input reports a typed value. */
async function setLimit(w: VueWrapper, key: string, value: number | null): Promise<void> {
  const input = w.find(`[data-limit="${key}"] input`)
  await input.setValue(value === null ? '' : String(value))
  await input.trigger('blur')
  await settle()
}

async function toggleAutostart(w: VueWrapper): Promise<void> {
  await click(w, '[data-test="autostart-switch"]')
}

/** Sets the language as the select does when an option is chosen. */
async function chooseLanguage(w: VueWrapper, id: string): Promise<void> {
  const select = w.findComponent({ name: 'Select' })
  select.vm.$emit('update:value', id)
  await settle()
}

function storedSettings(): Record<string, unknown> {
  return JSON.parse(shell.readText(SETTINGS)!)
}

/** The commands a save sent, in order, without log records and reads. */
function saveSteps(from = 0): string[] {
  return shell.calls
    .slice(from)
    .map(({ key, args }) => (key === 'plugin:fs|write_text_file' || key === 'plugin:fs|create' ? `${key} ${args.path}` : key))
    .filter((key) => !['plugin:log|log', 'plugin:fs|exists', 'plugin:fs|read_file'].includes(key))
}

/** The titles of the dialogs shown now (a closing dialog may linger in the page while it fades). */
function openDialogs(): string[] {
  return (wrapper?.findAllComponents({ name: 'Modal' }) ?? [])
    .filter((modal) => modal.props('show'))
    .map((modal) => modal.props('title') as string)
}

function restartPromptShown(): boolean {
  return openDialogs().some((title) => title === '重启确认' || title === 'Restart Confirmation')
}

describe('opening the window', () => {
  it('shows the general tab with the stored values, clean, and logs both documents', async () => {
    shell.writeText(SETTINGS, JSON.stringify({ ...STORED, powerOnSelfStart: true, languages: 'english' }))
    const w = await openWindow()
    expect(w.find('.section-title').text()).toBe('通用设置')
    expect(w.find('[data-test="autostart-switch"]').classes()).toContain('n-switch--active')
    expect(w.find('[data-test="language-select"]').text()).toContain('English')
    expect(isEnabled(w, 'save')).toBe(false)
    expect(isEnabled(w, 'reset')).toBe(false)
    const infos = shell.logMessages(3)
    expect(infos).toContain('[渲染进程] 初始化用户配置:' + JSON.stringify({ ...STORED, powerOnSelfStart: true, languages: 'english' }))
    expect(infos.some((m) => m.startsWith('[渲染进程] 初始化快捷键配置{"search"'))).toBe(true)
  })

  it('offers no controls and no save for a settings file it cannot read, and leaves the file alone', async () => {
    shell.failNext('plugin:fs|read_file', 'failed to read userSettings.json: Permission denied')
    const w = await openWindow()
    expect(w.find('[data-test="autostart-switch"]').exists()).toBe(false)
    expect(isEnabled(w, 'save')).toBe(false)
    expect(storedSettings()).toEqual(STORED)
    // The shortcut map is read on its own and stays editable.
    await selectTab(w, '快捷键')
    expect(w.findAll('.shortcut-item')).toHaveLength(2)
  })

  it('shows the defaults for a settings file that is not JSON, which is kept aside, and saves over it', async () => {
    shell.writeText(SETTINGS, '{ not json')
    const w = await openWindow()
    expect(w.find('[data-test="autostart-switch"]').exists()).toBe(true)
    expect([...shell.files.keys()].filter((path) => path.startsWith(SETTINGS + '.damaged-'))).toHaveLength(1)
    await toggleAutostart(w)
    await click(w, '[data-test="save"]')
    expect(storedSettings()).toMatchObject({ theme: 'light', powerOnSelfStart: true })
  })
})

describe('dirty state, Save and Reset', () => {
  it('turning autostart on and off again leaves the view clean', async () => {
    const w = await openWindow()
    await toggleAutostart(w)
    expect(isEnabled(w, 'save')).toBe(true)
    await toggleAutostart(w)
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('shares one dirty state between the general and storage tabs but not the shortcut tab', async () => {
    const w = await openWindow()
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxHistoryItems', 500)
    await selectTab(w, '通用设置')
    expect(isEnabled(w, 'save')).toBe(true)
    expect(isEnabled(w, 'reset')).toBe(true)
    await selectTab(w, '快捷键')
    expect(isEnabled(w, 'save')).toBe(false)
    // The edit survives the tab switches.
    await selectTab(w, '存储设置')
    expect((w.find('[data-limit="maxHistoryItems"] input').element as HTMLInputElement).value).toBe('500')
  })

  it('Reset on the general tab returns the values of both tabs and says so', async () => {
    const w = await openWindow()
    await toggleAutostart(w)
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxItemSize', 20)
    await selectTab(w, '通用设置')
    await click(w, '[data-test="reset"]')
    expect(toasts()).toEqual(['info: 已重置'])
    expect(isEnabled(w, 'save')).toBe(false)
    expect(w.find('[data-test="autostart-switch"]').classes()).not.toContain('n-switch--active')
    await selectTab(w, '存储设置')
    expect((w.find('[data-limit="maxItemSize"] input').element as HTMLInputElement).value).toBe('50')
    expect(shell.callsOf('plugin:fs|write_text_file').filter((a) => a.path === 'userSettings.json')).toHaveLength(1)
  })

  it('a change on the storage tab is saved from the general tab and opens the restart prompt', async () => {
    const w = await openWindow()
    await selectTab(w, '存储设置')
    await setLimit(w, 'dataRetentionDays', -1)
    await selectTab(w, '通用设置')
    const from = shell.calls.length
    await click(w, '[data-test="save"]')
    expect(storedSettings()).toEqual({ ...STORED, dataRetentionDays: -1 })
    expect(restartPromptShown()).toBe(true)
    expect(toasts()).toEqual(['success: 保存成功'])
    expect(saveSteps(from)).toEqual(['plugin:fs|write_text_file userSettings.json'])
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('stores an emptied number input as null', async () => {
    const w = await openWindow()
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxStorageSize', null)
    await click(w, '[data-test="save"]')
    expect(storedSettings().maxStorageSize).toBeNull()
  })
})

describe('the order of a save', () => {
  it('writes the file, prompts, switches the language, writes and reloads the tray texts, then autostart', async () => {
    const w = await openWindow()
    const events: string[] = []
    await listen<string>('language-changed', ({ payload }) => events.push(payload))
    await toggleAutostart(w)
    await chooseLanguage(w, 'english')
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxHistoryItems', 300)
    const from = shell.calls.length
    await click(w, '[data-test="save"]')

    expect(saveSteps(from)).toEqual([
      'plugin:fs|write_text_file userSettings.json',
      'plugin:fs|write_text_file userSettings.json', // the language id, stored by the switch
      'plugin:event|emit',
      'plugin:fs|create language.json',
      'plugin:fs|write',
      'plugin:resources|close',
      'reload_tray_menu',
      'plugin:autostart|is_enabled',
      'plugin:autostart|enable',
    ])
    expect(events).toEqual(['english'])
    expect(useLanguage().currentLanguageId.value).toBe('english')
    expect(JSON.parse(shell.readText(LANGUAGE)!)).toEqual({
      tray: { settings: 'Settings', checkUpdate: 'Check Update', about: 'About', restart: 'Restart', exit: 'Exit' },
    })
    // The limit saved first survives the language being stored after it; the theme is kept.
    expect(storedSettings()).toEqual({ ...STORED, powerOnSelfStart: true, languages: 'english', maxHistoryItems: 300 })
    expect(shell.autostartEnabled).toBe(true)
    expect(restartPromptShown()).toBe(true)
    expect(toasts()).toEqual(['success: Save Success'])
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('changing only the language opens no restart prompt', async () => {
    const w = await openWindow()
    await chooseLanguage(w, 'english')
    await click(w, '[data-test="save"]')
    expect(restartPromptShown()).toBe(false)
    expect(shell.callsOf('reload_tray_menu')).toHaveLength(1)
    expect(toasts()).toEqual(['success: Save Success'])
  })

  it('asks the system and switches nothing when it already agrees', async () => {
    shell.autostartEnabled = true
    const w = await openWindow()
    await toggleAutostart(w)
    await click(w, '[data-test="save"]')
    expect(shell.callsOf('plugin:autostart|is_enabled')).toHaveLength(1)
    expect(shell.callsOf('plugin:autostart|enable')).toHaveLength(0)
    expect(toasts()).toEqual(['success: 保存成功'])
  })

  it('does nothing more when the settings file cannot be written', async () => {
    const w = await openWindow()
    await toggleAutostart(w)
    await chooseLanguage(w, 'english')
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxItemSize', 10)
    shell.failNext('plugin:fs|write_text_file', 'disk full')
    const from = shell.calls.length
    await click(w, '[data-test="save"]')
    expect(saveSteps(from)).toEqual(['plugin:fs|write_text_file userSettings.json'])
    expect(toasts()).toEqual(['error: 保存失败'])
    expect(restartPromptShown()).toBe(false)
    expect(useLanguage().currentLanguageId.value).toBe('chinese')
    expect(shell.logMessages(5)).toEqual(['用户配置保存失败disk full'])
    expect(isEnabled(w, 'save')).toBe(true)
  })

  it('stops after a failing tray reload, reports it, stays dirty and runs the steps again on the next save', async () => {
    const w = await openWindow()
    await toggleAutostart(w)
    await chooseLanguage(w, 'english')
    shell.failTrayReload('tray icon is gone')
    await click(w, '[data-test="save"]')

    expect(shell.callsOf('plugin:autostart|is_enabled')).toHaveLength(0)
    expect(shell.autostartEnabled).toBe(false)
    expect(toasts()).toEqual(['error: Save Failed'])
    expect(shell.logMessages(5)).toEqual(['重新加载托盘菜单失败:tray icon is gone'])
    // What ran before the failure stays done.
    expect(storedSettings()).toMatchObject({ languages: 'english', powerOnSelfStart: true })
    expect(shell.readText(LANGUAGE)).toContain('"Settings"')
    expect(isEnabled(w, 'save')).toBe(true)

    const from = shell.calls.length
    await click(w, '[data-test="save"]')
    expect(saveSteps(from)).toContain('reload_tray_menu')
    expect(saveSteps(from)).toContain('plugin:autostart|enable')
    expect(shell.autostartEnabled).toBe(true)
    expect(toasts()).toContain('success: Save Success')
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('after a failing autostart switch shows and stores what the system holds', async () => {
    const w = await openWindow()
    await toggleAutostart(w)
    shell.failNext('plugin:autostart|enable', 'cannot write the autostart entry')
    await click(w, '[data-test="save"]')

    expect(toasts()).toEqual(['error: 保存失败'])
    expect(shell.logMessages(5)).toEqual(['开机自启设置失败:cannot write the autostart entry'])
    expect(w.find('[data-test="autostart-switch"]').classes()).not.toContain('n-switch--active')
    expect(storedSettings().powerOnSelfStart).toBe(false)
    // Nothing else was pending, so the view is clean again and agrees with the system.
    expect(isEnabled(w, 'save')).toBe(false)
  })
})

describe('the restart prompt', () => {
  async function saveALimit(): Promise<VueWrapper> {
    const w = await openWindow()
    await selectTab(w, '存储设置')
    await setLimit(w, 'maxStorageSize', 200)
    await click(w, '[data-test="save"]')
    return w
  }

  function promptButton(text: string): HTMLElement {
    const found = [...document.querySelectorAll<HTMLElement>('.n-dialog .n-button')].find((b) => b.textContent!.includes(text))
    if (!found) throw new Error(`no button ${text}`)
    return found
  }

  it('"现在重启" closes it and restarts the program', async () => {
    await saveALimit()
    promptButton('现在重启').click()
    await settle()
    expect(shell.callsOf('plugin:process|restart')).toEqual([{}])
    expect(restartPromptShown()).toBe(false)
  })

  it('"稍后重启" closes it and keeps the program running with the settings saved', async () => {
    await saveALimit()
    promptButton('稍后重启').click()
    await settle()
    await nextTick()
    expect(shell.callsOf('plugin:process|restart')).toHaveLength(0)
    expect(storedSettings().maxStorageSize).toBe(200)
  })
})

describe('the shortcut tab', () => {
  async function openShortcutTab(): Promise<VueWrapper> {
    const w = await openWindow()
    await selectTab(w, '快捷键')
    return w
  }

  function row(w: VueWrapper, id: string) {
    return w.find(`[data-shortcut="${id}"]`)
  }

  function badges(w: VueWrapper, id: string): string {
    return row(w, id)
      .findAll('.key-badge, .key-plus')
      .map((element) => element.text())
      .join(' ')
  }

  function editorText(): string {
    return document.querySelector('[data-test="captured-keys"]')?.textContent?.trim() ?? ''
  }

  function confirmButton(): HTMLButtonElement {
    return document.querySelector('[data-test="editor-confirm"]') as HTMLButtonElement
  }

  async function pressKeys(key: string, held: KeyboardEventInit = {}): Promise<void> {
    document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...held }))
    await settle()
  }

  /** Opens the editor of one shortcut, presses a combination and confirms it. */
  async function capture(w: VueWrapper, id: string, key: string, held: KeyboardEventInit): Promise<void> {
    await row(w, id).find('[data-test="edit-shortcut"]').trigger('click')
    await settle()
    await pressKeys(key, held)
    confirmButton().click()
    await settle()
  }

  it('lists both shortcuts with their labels and key badges', async () => {
    const w = await openShortcutTab()
    expect(w.find('.section-title').text()).toBe('快捷键设置')
    expect(row(w, 'search').find('.label').text()).toBe('搜索')
    expect(badges(w, 'search')).toBe('Ctrl + F')
    expect(row(w, 'wakeUpRoutine').find('.label').text()).toBe('唤醒程序')
    expect(badges(w, 'wakeUpRoutine')).toBe('Win + C')
  })

  it('the editor opens on the current combination and captures the last press', async () => {
    const w = await openShortcutTab()
    await row(w, 'search').find('[data-test="edit-shortcut"]').trigger('click')
    await settle()
    expect(editorText()).toBe('Ctrl + F')
    expect(confirmButton().disabled).toBe(false)

    const cases: [string, KeyboardEventInit, string, boolean][] = [
      ['K', { ctrlKey: true, shiftKey: true }, 'Ctrl + Shift + K', true],
      [' ', { ctrlKey: true }, 'Ctrl + SPACE', true],
      ['Control', { ctrlKey: true }, 'Ctrl', false],
      ['Dead', { altKey: true }, 'Alt', false],
      ['A', { shiftKey: true }, 'Shift + A', true],
    ]
    for (const [key, held, shown, confirmable] of cases) {
      await pressKeys(key, held)
      expect(editorText()).toBe(shown)
      expect(confirmButton().disabled).toBe(!confirmable)
    }
  })

  it('takes every key press while open and none after closing', async () => {
    const w = await openShortcutTab()
    await row(w, 'search').find('[data-test="edit-shortcut"]').trigger('click')
    await settle()
    const event = new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true })
    document.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    ;(document.querySelector('[data-test="editor-cancel"]') as HTMLElement).click()
    await settle()
    const later = new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true })
    document.dispatchEvent(later)
    expect(later.defaultPrevented).toBe(false)
    expect(badges(w, 'search')).toBe('Ctrl + F')
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('closing the editor with Escape changes nothing', async () => {
    const w = await openShortcutTab()
    await row(w, 'wakeUpRoutine').find('[data-test="edit-shortcut"]').trigger('click')
    await settle()
    await pressKeys('K', { ctrlKey: true })
    await pressKeys('Escape', { code: 'Escape' })
    await settle()
    expect(openDialogs()).toEqual([])
    expect(badges(w, 'wakeUpRoutine')).toBe('Win + C')
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('saving a search change writes the file and registers nothing', async () => {
    const w = await openShortcutTab()
    await capture(w, 'search', 'S', { ctrlKey: true, altKey: true })
    expect(badges(w, 'search')).toBe('Ctrl + Alt + S')
    await click(w, '[data-test="save"]')
    expect(JSON.parse(shell.readText(SHORTCUTS)!).search).toEqual({ name: '搜索', key: ['ctrl', 'alt', 's'] })
    expect(shell.callsOf('plugin:global-shortcut|register')).toHaveLength(0)
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toHaveLength(0)
    expect(toasts()).toEqual(['success: 保存成功'])
    expect(isEnabled(w, 'save')).toBe(false)
  })

  it('a new wake-up combination is checked with the service, written, then handed to the history page', async () => {
    const w = await openShortcutTab()
    const handed: unknown[] = []
    await listen(WAKE_UP_CHANGED, ({ payload }) => handed.push(payload))
    await capture(w, 'wakeUpRoutine', 'K', { ctrlKey: true, shiftKey: true })
    const from = shell.calls.length
    await click(w, '[data-test="save"]')

    expect(saveSteps(from)).toEqual([
      'plugin:global-shortcut|register',
      'plugin:global-shortcut|unregister',
      'plugin:fs|write_text_file userShortcutKeys.json',
      'plugin:event|emit',
    ])
    expect(shell.callsOf('plugin:global-shortcut|register')[0].shortcuts).toEqual(['Ctrl+Shift+K'])
    expect(shell.shortcuts.size).toBe(0)
    expect(handed).toEqual([{ accelerator: 'Ctrl+Shift+K', previous: 'Super+C' }])
    expect(JSON.parse(shell.readText(SHORTCUTS)!).wakeUpRoutine).toEqual({ name: '唤醒程序', key: ['ctrl', 'shift', 'k'] })
    expect(shell.logMessages(3)).toContain('唤醒程序快捷键已修改，重新注册')
    expect(toasts()).toEqual(['success: 保存成功'])
    expect(isEnabled(w, 'save')).toBe(false)
  })

  // The service's own texts: a combination held by another program, and a key
  // that would record typing in other programs.
  const refusals: [string, string, KeyboardEventInit, string][] = [
    ['Ctrl+Shift+K', 'K', { ctrlKey: true, shiftKey: true }, 'shortcut Ctrl+Shift+K is held by another application'],
    ['A', 'a', {}, 'shortcut A is refused: a key that types or edits text needs Ctrl, Alt or Super'],
    ['Shift+A', 'A', { shiftKey: true }, 'shortcut Shift+A is refused: a key that types or edits text needs Ctrl, Alt or Super'],
  ]
  it.each(refusals)('a combination the service refuses (%s) is reported, never written, and the old one stays registered', async (accelerator, key, held, refusal) => {
    shell.writeText(SHORTCUTS, JSON.stringify({ search: { name: '搜索', key: ['ctrl', 'f'] }, wakeUpRoutine: { name: '唤醒程序', key: ['meta', 'c'] } }))
    shell.shortcuts.set('Super+C', 1) // the history page's registration
    const w = await openShortcutTab()
    shell.refusedShortcuts.set(accelerator, refusal)
    await capture(w, 'wakeUpRoutine', key, held)
    await click(w, '[data-test="save"]')

    expect(toasts()).toEqual([`error: 保存快捷键设置失败: ${refusal}`])
    expect(shell.logMessages(5)).toEqual([`保存快捷键设置出错:${refusal}`])
    expect(JSON.parse(shell.readText(SHORTCUTS)!).wakeUpRoutine.key).toEqual(['meta', 'c'])
    expect(shell.callsOf('plugin:global-shortcut|unregister')).toHaveLength(0)
    expect([...shell.shortcuts]).toEqual([['Super+C', 1]])
    expect(shell.callsOf('plugin:event|emit')).toHaveLength(0)
    expect(isEnabled(w, 'save')).toBe(true)
  })

  it('a failed write keeps the edits and hands nothing over', async () => {
    const w = await openShortcutTab()
    await capture(w, 'wakeUpRoutine', 'J', { altKey: true })
    shell.failNext('plugin:fs|write_text_file', 'read-only file system')
    await click(w, '[data-test="save"]')
    expect(toasts()).toEqual(['error: 保存失败'])
    expect(shell.logMessages(5)).toEqual(['用户快捷键保存失败read-only file system'])
    expect(shell.callsOf('plugin:event|emit')).toHaveLength(0)
    expect(badges(w, 'wakeUpRoutine')).toBe('Alt + J')
    expect(isEnabled(w, 'save')).toBe(true)
  })

  it('Reset brings the saved combination back, and a later edit can be saved', async () => {
    const w = await openShortcutTab()
    await capture(w, 'search', 'G', { ctrlKey: true })
    await click(w, '[data-test="reset"]')
    expect(toasts()).toEqual(['info: 已重置'])
    expect(badges(w, 'search')).toBe('Ctrl + F')
    expect(isEnabled(w, 'save')).toBe(false)
    await capture(w, 'search', 'H', { ctrlKey: true })
    await click(w, '[data-test="save"]')
    expect(JSON.parse(shell.readText(SHORTCUTS)!).search.key).toEqual(['ctrl', 'h'])
  })
})

describe('layout', () => {
  // No layout engine runs here: these read the rules the page's stylesheet gives.
  it('keeps every hint icon of the storage tab 12px wide, however long its hint', async () => {
    // The English hints are the long ones.
    shell.writeText(SETTINGS, JSON.stringify({ ...STORED, languages: 'english' }))
    await useLanguage().initializeLanguage()
    const w = await openWindow()
    await selectTab(w, 'Storage Settings')
    const icons = w.findAll('.hint-icon')
    expect(icons).toHaveLength(4)
    for (const icon of icons) {
      const style = getComputedStyle(icon.element)
      expect([style.width, style.flexShrink, style.marginRight]).toEqual(['12px', '0', '4px'])
    }
  })

  it('lets the menu grow to its longest label, from 150px up', async () => {
    const w = await openWindow()
    const style = getComputedStyle(w.find('.settings-menu').element)
    expect([style.width, style.minWidth, style.flexShrink]).toEqual(['max-content', '150px', '0'])
  })
})
