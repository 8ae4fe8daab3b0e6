// The system-wide wake-up shortcut. The history page holds the registration
// (docs/ipc.md, "Page events"): a registration ends with the page whose
// channel it holds, and the settings window closes long before the program
// does. The settings page only tries a new combination and announces it.

import { Channel, emit, errorMessage } from '../platform/bridge'
import { shortcutCommands, type ShortcutMessage } from '../platform/commands'
import * as log from '../platform/log'
import { toAccelerator } from '../utils/keys'
import { getShortcutKeys } from './settings'
import { WindowManager } from './windowManager'

export const WAKE_UP_CHANGED = 'wake-up-changed'

export interface WakeUpChange {
  accelerator: string
  previous: string
}

/** Shows and focuses the history window, when it exists. */
export async function showMainWindow(): Promise<void> {
  const main = await WindowManager.getWin('main')
  if (!main) return
  await main.show()
  await main.setFocus()
}

/** Registers one combination whose every message calls `onMessage`; answers its handler. */
async function register(accelerator: string, onMessage: () => void): Promise<Channel<ShortcutMessage>> {
  const handler = new Channel<ShortcutMessage>(() => onMessage())
  try {
    await shortcutCommands.register([accelerator], handler)
  } catch (e) {
    handler.close()
    throw e
  }
  return handler
}

/**
 * Asks the shortcut service to take the combination and releases it again at
 * once; rejects with the service's text when it refuses (an unknown key, a
 * combination held by another program). While held, a press shows the history
 * window, so a release that fails still leaves a working shortcut behind.
 */
export async function checkShortcutRegistrable(accelerator: string): Promise<void> {
  const handler = await register(accelerator, () => {
    showMainWindow().catch(() => {})
  })
  await shortcutCommands.unregister([accelerator])
  handler.close()
}

/** Tells the history page to move its registration. */
export async function announceWakeUpChange(change: WakeUpChange): Promise<void> {
  await emit(WAKE_UP_CHANGED, change)
}

/**
 * The history page's hold on the wake-up combination; every press or release
 * calls `wake`. The handler lives as long as the page.
 */
export function createWakeUpHold(wake: () => void) {
  /** The combination this page registered. */
  let held: string | null = null

  async function take(accelerator: string): Promise<void> {
    await register(accelerator, wake)
    held = accelerator
  }

  /** Registers the combination of "userShortcutKeys.json", unless it is registered already. */
  async function takeStored(): Promise<void> {
    const shortcuts = await getShortcutKeys()
    const keys = shortcuts.wakeUpRoutine?.key
    if (!Array.isArray(keys) || keys.length === 0) return
    const accelerator = toAccelerator(keys)
    log.info('注册快捷键：' + accelerator)
    if (await shortcutCommands.isRegistered(accelerator)) {
      log.info('快捷键已注册')
      return
    }
    log.info('快捷键未注册，注册快捷键')
    await take(accelerator)
  }

  /** The settings page saved a new combination (the payload of WAKE_UP_CHANGED); a refusal is logged. */
  async function moveTo(payload: unknown): Promise<void> {
    const change = (payload ?? {}) as { accelerator?: unknown; previous?: unknown }
    if (typeof change.accelerator !== 'string' || change.accelerator === '') return
    const released = [held, typeof change.previous === 'string' ? change.previous : null].filter(
      (accelerator, index, all): accelerator is string => Boolean(accelerator) && all.indexOf(accelerator) === index,
    )
    try {
      if (released.length > 0) await shortcutCommands.unregister(released)
      held = null
      log.info('注册快捷键：' + change.accelerator)
      await take(change.accelerator)
    } catch (e) {
      log.error('注册快捷键失败:' + errorMessage(e))
    }
  }

  return { takeStored, moveTo }
}
