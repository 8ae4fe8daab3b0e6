import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { setTransport } from './platform/bridge'
import { APP_DATA_DIR, FakeShell, settle } from './platform/testing/fakeShell'
import { useLanguage } from './i18n/useLanguage'
import { startApp } from './main'
import { appRoutes } from './router'

const SETTINGS = `${APP_DATA_DIR}/userSettings.json`
let shell: FakeShell
let unmount: (() => void) | undefined

beforeEach(() => {
  setActivePinia(createPinia())
  document.documentElement.removeAttribute('style')
  delete document.documentElement.dataset.ready
  document.body.innerHTML = '<div id="app"></div>'
  // A path of no route: the frame starts without any view of its own.
  window.history.replaceState(null, '', '/no-such-route')
  shell = new FakeShell().install()
})

afterEach(() => {
  unmount?.()
  setTransport(null)
})

async function start() {
  const { app } = await startApp('#app')
  unmount = () => app.unmount()
  await settle()
}

describe('page start-up', () => {
  it('applies the stored theme and language before mounting, then registers the listeners in order', async () => {
    shell.writeText(SETTINGS, '{"theme":"dark","languages":"english"}')
    await start()
    expect(document.documentElement.style.getPropertyValue('--theme-background')).toBe('rgba(20,20,20,1)')
    expect(useLanguage().currentLanguageId.value).toBe('english')
    expect(shell.logMessages()).toEqual([
      '[渲染进程] 用户设置文件存在:true',
      expect.stringMatching(/^\[渲染进程\] 加载用户设置:\{"theme":"dark"/),
      '加载用户主题配置：dark',
      '应用启动中...',
      '加载用户主题配置：dark',
      '应用初始化完成',
    ])
    expect(shell.callsOf('plugin:event|listen').map((a) => a.event)).toEqual(['theme-changed', 'language-changed'])
    // The second reading comes from the window's cache.
    expect(shell.callsOf('plugin:fs|read_file')).toHaveLength(1)
    expect(document.documentElement.dataset.ready).toBe('1')
  })

  it('renders the frame with the library providers and a blank view for an unknown path', async () => {
    await start()
    const root = document.getElementById('app')!
    expect(root.textContent?.trim()).toBe('')
    expect(document.documentElement.style.getPropertyValue('--theme-background')).toBe('rgba(255,255,255,1)')
  })

  it('refuses the web view context menu on every page', async () => {
    await start()
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    document.getElementById('app')!.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
  })

  it('logs a failed listener registration, skips the later steps, and still marks the page ready', async () => {
    shell.failNext('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL')
    await start()
    expect(shell.logMessages(5)).toEqual(['应用初始化失败:Command plugin:event|listen not allowed by ACL'])
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(1)
    expect(shell.logMessages()).not.toContain('应用初始化完成')
    expect(document.documentElement.dataset.ready).toBe('1')
  })

  it.each([
    ['empty', ''],
    ['cut short', '{"theme":"dark","languages":"eng'],
  ])('a settings file that is %s: the page starts with the defaults, keeps the file aside and says so once', async (_case, text) => {
    shell.writeText(SETTINGS, text)
    await start()
    expect(document.documentElement.style.getPropertyValue('--theme-background')).toBe('rgba(255,255,255,1)')
    expect(shell.logMessages()).not.toContainEqual(expect.stringMatching(/加载主题失败|应用初始化失败/))
    const kept = [...shell.files.keys()].filter((path) => path.startsWith(SETTINGS + '.damaged-'))
    expect(kept).toHaveLength(1)
    expect(shell.readText(kept[0])).toBe(text)
    expect(JSON.parse(shell.readText(SETTINGS)!)).toMatchObject({ theme: 'light', languages: 'chinese' })
    const notices = [...document.querySelectorAll('.n-message--warning-type')].map((m) => m.textContent)
    expect(notices).toEqual(['设置文件已损坏，已恢复默认设置。损坏的文件保留为：' + kept[0].slice(APP_DATA_DIR.length + 1)])
  })

  it('follows a theme switch of another window once started', async () => {
    await start()
    shell.emitFromBackend('theme-changed', 'blue')
    await settle()
    await nextTick()
    expect(document.documentElement.style.getPropertyValue('--theme-primary')).toBe('rgba(41,98,255,1)')
  })
})

describe('page bundle', () => {
  it('registers no component of the library by name: each view imports the ones it draws', async () => {
    const { app } = await startApp('#app')
    unmount = () => app.unmount()
    expect(Object.keys(app._context.components).filter((name) => /^N[A-Z]/.test(name))).toEqual([])
  })

  it('loads each view only when its route is visited', async () => {
    for (const route of appRoutes) {
      expect(route.component, route.path).toBeTypeOf('function')
      const module = await (route.component as () => Promise<{ default: { __name?: string } }>)()
      expect(module.default.__name, route.path).toBe(route.name)
    }
  }, 60000)

  it('shows the route\'s view in the first rendering', async () => {
    window.history.replaceState(null, '', '/about')
    shell.addService('app', (command) => (command === 'version' ? '0.0.3' : undefined))
    const { app } = await startApp('#app')
    unmount = () => app.unmount()
    expect(document.querySelector('.about-container')).not.toBeNull()
  }, 60000)
})
