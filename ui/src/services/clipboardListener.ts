// Clipboard changes announced by the monitor become history entries; entries
// go back onto the clipboard on request.

import { errorMessage, listen } from '../platform/bridge'
import { clipboardCommands, fsCommands } from '../platform/commands'
import * as log from '../platform/log'
import { useClipboardListen } from '../stores/clipboardListen'
import { isPageGoing, retryWhilePassing, type RetryOptions } from './saveRetry'
import { DatabaseService, type ClipboardItem } from './databaseService'

export const CLIPBOARD_CHANGE = 'clipboard-change'

export type ClipboardChange =
  | { type: 'text'; content: string }
  | { type: 'image'; file_name: string; file_path: string }
  | { type: string; [key: string]: unknown }

/** What the change log line carries: never the copied text itself. */
function describeChange(change: any): string {
  if (change?.type === 'text') return JSON.stringify({ type: 'text', length: String(change.content ?? '').length })
  if (change?.type === 'image') return JSON.stringify({ type: 'image', file_name: change.file_name })
  return JSON.stringify({ type: change?.type ?? null })
}

export interface ListenerOptions {
  /** Told once when a save begins to wait for disk space. */
  onDiskFull?: () => void
}

// Answers once the change is stored, or will never be (a payload that is no
// change, a failure that waiting does not mend): then the shell may forget
// it. Rejects when the page or the program is going, so the shell keeps it.
async function handleChange(change: any, options: ListenerOptions): Promise<void> {
  const copyState = useClipboardListen()
  log.info('剪贴板内容发生变化')
  copyState.coping()
  const retry: RetryOptions = { onWait: (kind) => kind === 'full' && options.onDiskFull?.() }
  try {
    log.info('剪贴板内容变化事件:' + describeChange(change))
    if (change?.type === 'text' && typeof change.content === 'string' && change.content !== '') {
      log.info('检测到新的剪贴板文本内容')
      const db = await retryWhilePassing(() => DatabaseService.getInstance(), retry)
      await retryWhilePassing(() => db.saveClipboardItem(change.content, 'text'), retry)
      log.info('文本内容保存到数据库：' + change.content.length)
    } else if (change?.type === 'image' && typeof change.file_path === 'string' && change.file_path !== '') {
      log.info('检测到新的剪贴板图片内容，文件已保存到:' + change.file_path)
      const db = await retryWhilePassing(() => DatabaseService.getInstance(), retry)
      await retryWhilePassing(() => db.saveClipboardItem(String(change.file_name ?? ''), 'image', change.file_path), retry)
    }
  } catch (e) {
    if (isPageGoing(e)) throw e
    log.error('处理剪贴板事件失败:' + errorMessage(e))
  } finally {
    copyState.success()
  }
}

/** Subscribes to the monitor's changes; answers the unsubscribe operation. Changes
 * are stored one after another, in the order announced, so that a save waiting
 * for the database keeps the later ones behind it. */
export async function startClipboardListener(options: ListenerOptions = {}): Promise<() => void> {
  let stored = Promise.resolve()
  const unlisten = await listen<ClipboardChange>(
    CLIPBOARD_CHANGE,
    // Dealt with once stored: the shell keeps each change until then, and a
    // page that goes first leaves it to the next page.
    (event) => {
      const handled = stored.then(() => handleChange(event.payload, options))
      stored = handled.catch(() => {})
      return handled
    },
    { target: { kind: 'Any' } },
  )
  log.info('剪贴板监听服务已启动')
  return () => {
    unlisten().catch((e) => log.error('取消剪贴板监听失败:' + errorMessage(e)))
  }
}

// Copy-backs land in the order the user asked for them: one that has to read
// first (an image's file, a long text) and is overtaken meanwhile by a later
// one is not sent, and the clipboard service drops a write overtaken while it
// decodes. Counted per page: only the history page puts entries back.
let copyBacksAsked = 0

const OVERTAKEN = 'not written: a later copy-back was asked for before it was sent'

/** Takes the next copy-back's place; the answer tells whether a later one has been asked for since. */
function askCopyBack(): () => boolean {
  const mine = ++copyBacksAsked
  return () => copyBacksAsked !== mine
}

/** The failure of a copy-back that a later one overtook is no fault: logged as information. */
function logCopyBackFailure(prefix: string, e: unknown, overtaken: () => boolean): void {
  if (overtaken()) log.info(prefix + errorMessage(e))
  else log.error(prefix + errorMessage(e))
}

async function writeText(text: string, overtaken: () => boolean): Promise<boolean> {
  try {
    if (overtaken()) throw OVERTAKEN
    await clipboardCommands.writeText(text)
    return true
  } catch (e) {
    logCopyBackFailure('文字写入剪贴板失败:', e, overtaken)
    return false
  }
}

async function writeImageFile(path: string, overtaken: () => boolean): Promise<boolean> {
  try {
    const bytes = await fsCommands.readFile(path)
    if (overtaken()) throw OVERTAKEN
    await clipboardCommands.writeImage(bytes)
    return true
  } catch (e) {
    logCopyBackFailure('图片写入剪贴板失败:', e, overtaken)
    return false
  }
}

/** Puts an entry back: its text, or the bytes of its image file. True when the
 * clipboard was written; false too when a later copy-back overtook it. */
export async function copyItemToClipboard(value: string, type: string): Promise<boolean> {
  if (type === 'text') return writeText(value, askCopyBack())
  if (type === 'image') return writeImageFile(value, askCopyBack())
  return false
}

/** Puts a listed entry back whole. Its card carries only the start of a long
 * text, and of a text holding a NUL only what comes before it (SQLite's substr
 * stops there), so the text is read from the database first. */
export async function copyEntryToClipboard(item: ClipboardItem): Promise<boolean> {
  if (item.type === 'image') return item.file_path ? writeImageFile(item.file_path, askCopyBack()) : false
  if (item.type !== 'text') return false
  const overtaken = askCopyBack()
  let stored: ClipboardItem | undefined
  try {
    ;[stored] = await (await DatabaseService.getInstance()).getItem(item.id)
  } catch (e) {
    logCopyBackFailure('文字写入剪贴板失败:', e, overtaken)
    return false
  }
  // Deleted meanwhile: nothing goes back.
  return stored ? writeText(stored.content, overtaken) : false
}
