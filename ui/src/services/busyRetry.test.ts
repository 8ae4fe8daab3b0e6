import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { retryWhileBusy } from './busyRetry'

// Short waits; a bound far above them, so that only the give-up case meets it.
const QUICK = { firstDelayMs: 1, maxDelayMs: 4, giveUpAfterMs: 30_000 }
const WAITING = '[数据库进程] 数据库被其他程序占用，稍后重试保存:'

let shell: FakeShell

beforeEach(() => {
  shell = new FakeShell().install()
})

afterEach(() => setTransport(null))

/** An attempt that fails with each of `failures` in turn, then answers 'done'. */
function failing(...failures: unknown[]) {
  const attempt = async () => {
    attempt.calls++
    if (attempt.calls <= failures.length) throw failures[attempt.calls - 1]
    return 'done'
  }
  attempt.calls = 0
  return attempt
}

describe('retryWhileBusy', () => {
  it.each([
    ['database is locked', 'database is locked'],
    ['a locked table', 'database table is locked'],
    ['a locked schema', new Error('database schema is locked: main')],
    ['busy', 'database is busy'],
  ])('sends a save refused as %s again until it goes through, logging the wait once', async (_name, failure) => {
    const attempt = failing(failure, failure, failure)
    await expect(retryWhileBusy(attempt, QUICK)).resolves.toBe('done')
    expect(attempt.calls).toBe(4)
    await settle()
    expect(shell.logMessages(5).filter((m) => m.startsWith(WAITING))).toHaveLength(1)
    expect(shell.logMessages()).toContain('[数据库进程] 数据库已释放，剪贴板内容已保存')
  })

  it.each([
    ['a damaged file', 'database disk image is malformed'],
    ['a missing table', 'no such table: clipboard_items'],
    ['a refusal that only mentions a lock', 'not authorized: database is locked'],
  ])('fails at once, without waiting or logging, on %s', async (_name, failure) => {
    const attempt = failing(failure)
    await expect(retryWhileBusy(attempt, QUICK)).rejects.toBe(failure)
    expect(attempt.calls).toBe(1)
    await settle()
    expect(shell.logMessages()).toEqual([])
  })

  it('gives up with the last failure when the lock outlasts its bound', async () => {
    const attempt = failing(...Array(100_000).fill('database is locked'))
    const started = performance.now()
    await expect(retryWhileBusy(attempt, { ...QUICK, giveUpAfterMs: 100 })).rejects.toBe('database is locked')
    expect(performance.now() - started).toBeLessThan(10_000)
    expect(attempt.calls).toBeGreaterThan(1)
    await settle()
    expect(shell.logMessages(5).filter((m) => m.startsWith(WAITING))).toHaveLength(1)
  })
})
