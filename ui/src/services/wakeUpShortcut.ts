// Moving the system-wide wake-up shortcut to a new combination. The history
// page holds the registration (docs/ipc.md, "Page events"): a registration ends
// with the page whose channel it holds, and this window closes long before the
// program does.

import { Channel, emit } from '../../platform/bridge'
import { shortcutCommands, type ShortcutMessage } from '../../platform/commands'
import { WindowManager } from '../../services/windowManager'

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

/**
 * Asks the shortcut service to take the combination and releases it again at
 * once; rejects with the service's text when it refuses (an unknown key, a
 * combination held by another program). While held, a press shows the history
 * window, so a release that fails still leaves a working shortcut behind.
 */
export async function checkShortcutRegistrable(accelerator: string): Promise<void> {
  const handler = new Channel<ShortcutMessage>(() => {
    showMainWindow().catch(() => {})
  })
  try {
    await shortcutCommands.register([accelerator], handler)
  } catch (e) {
    handler.close()
    throw e
  }
  await shortcutCommands.unregister([accelerator])
  handler.close()
}

/** Tells the history page to move its registration. */
export async function announceWakeUpChange(change: WakeUpChange): Promise<void> {
  await emit(WAKE_UP_CHANGED, change)
}
