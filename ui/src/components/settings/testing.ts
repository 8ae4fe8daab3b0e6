// Test support for the settings window: the fake shell plus the services the
// window calls beyond it (autostart, system-wide shortcuts, process, the
// program's own `reload_tray_menu`), and the view mounted inside the
// providers the root view gives every page.

import { defineComponent, h, onBeforeUnmount, type Component } from 'vue'
import { mount } from '@vue/test-utils'
import { NConfigProvider, NMessageProvider, useMessage } from 'naive-ui'
import { useLanguage } from '../../i18n/useLanguage'
import { channelIdOf, deliverChannelMessage } from '../../platform/bridge'
import { FakeShell } from '../../platform/testing/fakeShell'

export class SettingsShell extends FakeShell {
  autostartEnabled = false
  /** Registered accelerators (as given) with the channel id of their handler. */
  readonly shortcuts = new Map<string, number>()
  /** Accelerators the fake shortcut service refuses, with its refusal text. */
  readonly refusedShortcuts = new Map<string, string>()
  private trayFailures: string[] = []

  constructor() {
    super()
    this.addService('autostart', (command) => {
      if (command === 'is_enabled') return this.autostartEnabled
      if (command === 'enable') return (this.autostartEnabled = true), null
      if (command === 'disable') return (this.autostartEnabled = false), null
      return undefined
    })
    this.addService('global-shortcut', (command, args) => {
      if (command === 'register') {
        const [accelerator] = args.shortcuts as string[]
        const refusal = this.refusedShortcuts.get(accelerator)
        if (refusal) throw refusal
        if (this.shortcuts.has(accelerator)) throw `shortcut ${accelerator} is already registered`
        this.shortcuts.set(accelerator, channelIdOf(args.handler)!)
        return null
      }
      if (command === 'unregister') {
        for (const accelerator of args.shortcuts as string[]) this.shortcuts.delete(accelerator)
        return null
      }
      if (command === 'is_registered') return this.shortcuts.has(args.shortcut)
      return undefined
    })
    this.addService('process', (command) => (command === 'restart' ? null : undefined))
  }

  /** The next `reload_tray_menu` fails with this text. */
  failTrayReload(text: string): this {
    this.trayFailures.push(text)
    return this
  }

  /** Presses a registered shortcut, as the shortcut service reports it. */
  pressShortcut(accelerator: string): void {
    const channel = this.shortcuts.get(accelerator)
    if (channel === undefined) throw new Error(`${accelerator} is not registered`)
    deliverChannelMessage(channel, { shortcut: accelerator, id: 1, state: 'Pressed' })
  }

  override async call(key: string, argsJson: string): Promise<unknown> {
    if (key !== 'reload_tray_menu') return super.call(key, argsJson)
    this.calls.push({ key, args: JSON.parse(argsJson) })
    await Promise.resolve()
    const failure = this.trayFailures.shift()
    if (failure !== undefined) throw failure
    return null
  }

}

// A toast keeps its hide timer past its provider's unmount: fired once the
// test's environment is gone, it would be an uncaught error of a later test.
const DismissOnUnmount = defineComponent({
  setup(_, { slots }) {
    const message = useMessage()
    onBeforeUnmount(() => message.destroyAll())
    return () => slots.default?.()
  },
})

/** Mounts a page view as the root view shows it: inside the library's config and message providers. */
export function mountPage(view: Component) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const { currentLanguage } = useLanguage()
  const Page = defineComponent({
    setup: () => () =>
      h(
        NConfigProvider,
        { locale: currentLanguage.value.locale, dateLocale: currentLanguage.value.dateLocale },
        { default: () => h(NMessageProvider, null, { default: () => h(DismissOnUnmount, null, { default: () => h(view) }) }) },
      ),
  })
  return mount(Page, { attachTo: host })
}

/** The toasts on screen, oldest first, as "kind: text". */
export function toasts(): string[] {
  return [...document.querySelectorAll('.n-message')].map((element) => {
    const kind = ['success', 'error', 'info', 'warning'].find((k) => element.className.includes(`n-message--${k}-type`))
    return `${kind ?? 'unknown'}: ${element.querySelector('.n-message__content')?.textContent ?? ''}`
  })
}
