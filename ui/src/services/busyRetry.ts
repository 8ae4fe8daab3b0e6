// A save that another program's lock refused (a backup tool, a terminal holding
// clipboard.db) is sent again until the lock goes, so that no copy is lost.

import { errorMessage } from '../platform/bridge'
import * as log from '../platform/log'
import { isBusyFailure } from './databaseService'

export interface BusyRetryLimits {
  firstDelayMs: number
  maxDelayMs: number
  /** After this long the save fails as the last attempt did. */
  giveUpAfterMs: number
}

// Each attempt already waits out the SQL service's own busy timeout (5 s):
// together they outlast any backup, while a lock never released ends in minutes.
export const BUSY_RETRY: BusyRetryLimits = { firstDelayMs: 200, maxDelayMs: 2_000, giveUpAfterMs: 5 * 60_000 }

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** Runs `attempt` until it does not fail as busy; the wait is logged once, when it begins. */
export async function retryWhileBusy<T>(attempt: () => Promise<T>, limits: BusyRetryLimits = BUSY_RETRY): Promise<T> {
  const started = performance.now()
  let delay = limits.firstDelayMs
  let waiting = false
  for (;;) {
    try {
      const done = await attempt()
      if (waiting) log.info('[数据库进程] 数据库已释放，剪贴板内容已保存')
      return done
    } catch (e) {
      if (!isBusyFailure(e) || performance.now() - started + delay > limits.giveUpAfterMs) throw e
      if (!waiting) log.error('[数据库进程] 数据库被其他程序占用，稍后重试保存:' + errorMessage(e))
      waiting = true
      await sleep(delay)
      delay = Math.min(delay * 2, limits.maxDelayMs)
    }
  }
}
