// A save refused for a reason that passes (another program's lock, a full
// disk, a history file replaced under the connection, a statement given up on
// while the machine is busy, a program short of open files) is sent again
// until it goes through, so that no copy is lost; the wait is told once, when
// it begins.

import { errorMessage } from '../platform/bridge'
import * as log from '../platform/log'

export type PassingFailure = 'busy' | 'full' | 'other'

const PASSING: [RegExp, PassingFailure][] = [
  [/^database (is locked|is busy|table is locked|schema is locked)/, 'busy'],
  [/^database or disk is full/, 'full'],
  [
    /^(attempt to write a readonly database|disk I\/O error|unable to open database file|statement stopped: it ran longer than|statement refused:|database \S+ is not loaded|too many open files: the program has)/,
    'other',
  ],
]

/** What kind of passing failure `e` is; undefined when it will not pass by waiting. */
export function passingFailure(e: unknown): PassingFailure | undefined {
  const text = errorMessage(e)
  return PASSING.find(([pattern]) => pattern.test(text))?.[1]
}

export function isBusyFailure(e: unknown): boolean {
  return passingFailure(e) === 'busy'
}

/** The page or the program is going: the change waits for the next page, unacknowledged. */
export function isPageGoing(e: unknown): boolean {
  return /^statement stopped: (its page went away|the program is ending)/.test(errorMessage(e))
}

export interface RetryLimits {
  firstDelayMs: number
  maxDelayMs: number
}

// Each attempt already waits out the SQL service's own busy timeout (5 s).
export const SAVE_RETRY: RetryLimits = { firstDelayMs: 200, maxDelayMs: 5_000 }

const WAIT_TEXTS: Record<PassingFailure, [begins: string, ends: string]> = {
  busy: ['[数据库进程] 数据库被其他程序占用，稍后重试保存:', '[数据库进程] 数据库已释放，剪贴板内容已保存'],
  full: ['[数据库进程] 磁盘空间不足，剪贴板内容等待空间后保存:', '[数据库进程] 磁盘空间已恢复，剪贴板内容已保存'],
  other: ['[数据库进程] 保存失败，稍后重试:', '[数据库进程] 重试后保存成功'],
}

export interface RetryOptions {
  limits?: RetryLimits
  /** Told once, when a wait begins. */
  onWait?: (kind: PassingFailure, error: unknown) => void
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** Runs `attempt` until it does not fail for a passing reason; any other failure is answered at once. */
export async function retryWhilePassing<T>(attempt: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const limits = options.limits ?? SAVE_RETRY
  let delay = limits.firstDelayMs
  let waiting: PassingFailure | undefined
  for (;;) {
    try {
      const done = await attempt()
      if (waiting) log.info(WAIT_TEXTS[waiting][1])
      return done
    } catch (e) {
      const kind = passingFailure(e)
      if (!kind) throw e
      if (!waiting) {
        log.error(WAIT_TEXTS[kind][0] + errorMessage(e))
        options.onWait?.(kind, e)
      }
      waiting ??= kind
      await sleep(delay)
      delay = Math.min(delay * 2, limits.maxDelayMs)
    }
  }
}
