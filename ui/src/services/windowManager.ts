// Windows the web application opens at run time: settings, tag manager, about.

import { currentWindowLabel, errorMessage } from '../platform/bridge'
import { windowCommands, type WindowCommand, type WindowOptions } from '../platform/commands'
import * as log from '../platform/log'

export type { WindowOptions }

export const defaultWindowOptions: Readonly<WindowOptions> = Object.freeze({
  label: null,
  title: '',
  url: '',
  width: 500,
  height: 500,
  minWidth: null,
  minHeight: null,
  maxWidth: null,
  maxHeight: null,
  x: null,
  y: null,
  center: true,
  maximized: false,
  decorations: false,
  alwaysOnTop: false,
  dragDropEnabled: false,
  visible: false,
  focus: true,
  resizable: true,
})

export const WINDOW_CREATED = 'window://created'
export const WINDOW_ERROR = 'window://error'

type HandleEvent = typeof WINDOW_CREATED | typeof WINDOW_ERROR

/** Names one window by its label; operations go to the shell with that label. */
export class WindowHandle {
  private subscribers: { event: HandleEvent; handler: (detail: string) => void }[] = []

  constructor(readonly label: string) {}

  show = () => this.command('show')
  hide = () => this.command('hide')
  close = () => this.command('close')
  setFocus = () => this.command('set_focus')
  minimize = () => this.command('minimize')
  maximize = () => this.command('maximize')

  /** Subscribes to this handle's own outcome events of a create request. */
  once(event: HandleEvent, handler: (detail: string) => void): void {
    this.subscribers.push({ event, handler })
  }

  /** Sends the create request; its outcome arrives as WINDOW_CREATED or WINDOW_ERROR. */
  create(options: WindowOptions): void {
    windowCommands.create({ ...options, label: this.label }).then(
      () => this.raise(WINDOW_CREATED, ''),
      (e) => this.raise(WINDOW_ERROR, errorMessage(e)),
    )
  }

  private raise(event: HandleEvent, detail: string): void {
    const due = this.subscribers.filter((s) => s.event === event)
    this.subscribers = this.subscribers.filter((s) => s.event !== event)
    for (const s of due) s.handler(detail)
  }

  private async command(name: WindowCommand): Promise<void> {
    await windowCommands.run(name, this.label)
  }
}

/** The window this page runs in; null outside the shell, where no window has a label. */
export function currentWindow(): WindowHandle | null {
  const label = currentWindowLabel()
  return label === undefined ? null : new WindowHandle(label)
}

async function getAllWin(): Promise<WindowHandle[]> {
  const labels = await windowCommands.getAll()
  return labels.map((label) => new WindowHandle(label))
}

async function getWin(label: string): Promise<WindowHandle | null> {
  const labels = await windowCommands.getAll()
  return labels.includes(label) ? new WindowHandle(label) : null
}

async function createWin(options: Partial<WindowOptions> & { label: string }): Promise<void> {
  log.info('-=-=-=-=-=开始创建窗口')
  const merged: WindowOptions = { ...defaultWindowOptions, ...options }
  let existing: WindowHandle | null = null
  try {
    existing = await getWin(merged.label!)
  } catch (e) {
    log.error('窗口查询失败:' + errorMessage(e))
  }
  if (existing) {
    // A second create would be refused; bring the open window forward instead.
    log.info('窗口已存在>>' + existing.label)
    await existing.show().catch(() => {})
    await existing.setFocus().catch(() => {})
    return
  }
  const handle = new WindowHandle(merged.label!)
  handle.once(WINDOW_CREATED, () => log.info(WINDOW_CREATED))
  handle.once(WINDOW_ERROR, (error) => log.info('window create error!' + error))
  handle.create(merged)
}

export const WindowManager = { createWin, getWin, getAllWin }

export function openSettingsWindow(): void {
  void createWin({ label: 'settings', url: '/settings', width: 650, height: 500 })
}

export function openTagsWindow(): void {
  void createWin({ label: 'tags', url: '/tags', width: 650, height: 500 })
}

export function openAboutWindow(): void {
  void createWin({ label: 'about', url: '/about', width: 350, height: 270 })
}
