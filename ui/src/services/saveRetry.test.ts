import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { isPageGoing, passingFailure, retryWhilePassing } from './saveRetry'

// Short waits, so that a test can fail many times over.
const QUICK = { limits: { firstDelayMs: 1, maxDelayMs: 4 } }
const WAITING = '[数据库进程] 数据库被其他程序占用，稍后重试保存:'
const FULL = '[数据库进程] 磁盘空间不足，剪贴板内容等待空间后保存:'
const OTHER = '[数据库进程] 保存失败，稍后重试:'
const OTHER_END = '[数据库进程] 重试后保存成功'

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

describe('retryWhilePassing', () => {
  it.each([
    ['database is locked', 'database is locked', WAITING, '[数据库进程] 数据库已释放，剪贴板内容已保存'],
    ['a locked table', 'database table is locked', WAITING, '[数据库进程] 数据库已释放，剪贴板内容已保存'],
    ['a locked schema', new Error('database schema is locked: main'), WAITING, '[数据库进程] 数据库已释放，剪贴板内容已保存'],
    ['busy', 'database is busy', WAITING, '[数据库进程] 数据库已释放，剪贴板内容已保存'],
    ['a full disk', 'database or disk is full', FULL, '[数据库进程] 磁盘空间已恢复，剪贴板内容已保存'],
    ['a file replaced under the connection', 'attempt to write a readonly database', OTHER, OTHER_END],
    ['an I/O error', 'disk I/O error', OTHER, OTHER_END],
    ['a statement given up on for time', 'statement stopped: it ran longer than 5000 ms', OTHER, OTHER_END],
    ['too many statements given up on', 'statement refused: 2 statements given up on are still running', OTHER, OTHER_END],
    [
      'the program short of open files',
      'too many open files: the program has 3840 of its 4096 descriptors open and keeps the last 256 for its own files; try again once some are closed',
      OTHER,
      OTHER_END,
    ],
  ])('sends a save refused as %s again until it goes through, logging the wait once', async (_name, failure, begins, ends) => {
    const attempt = failing(failure, failure, failure)
    const waits: string[] = []
    await expect(retryWhilePassing(attempt, { ...QUICK, onWait: (kind) => waits.push(kind) })).resolves.toBe('done')
    expect(attempt.calls).toBe(4)
    expect(waits).toEqual([passingFailure(failure)])
    await settle()
    expect(shell.logMessages(5).filter((m) => m.startsWith(begins))).toHaveLength(1)
    expect(shell.logMessages()).toContain(ends)
  })

  it.each([
    ['a damaged file', 'database disk image is malformed'],
    ['a text too large to store', 'string or blob too big'],
    ['a refusal that only mentions a lock', 'not authorized: database is locked'],
    ['the page going', 'statement stopped: its page went away'],
    ['a statement past its temporary storage', 'statement stopped: it wrote more than 1024 MiB of temporary data'],
    ['a window past its bound on databases', 'too many databases: a window may hold 16 at once; close one first'],
  ])('fails at once, without waiting or logging, on %s', async (_name, failure) => {
    const attempt = failing(failure)
    await expect(retryWhilePassing(attempt, QUICK)).rejects.toBe(failure)
    expect(attempt.calls).toBe(1)
    await settle()
    expect(shell.logMessages()).toEqual([])
  })

  it('never gives up on a failure that passes, however long it lasts', async () => {
    const attempt = failing(...Array(300).fill('database or disk is full'))
    await expect(retryWhilePassing(attempt, QUICK)).resolves.toBe('done')
    expect(attempt.calls).toBe(301)
  })

  it('tells the page going apart from other failures', () => {
    expect(isPageGoing('statement stopped: its page went away')).toBe(true)
    expect(isPageGoing('statement stopped: the program is ending')).toBe(true)
    expect(isPageGoing('statement stopped: it ran longer than 5000 ms')).toBe(false)
  })
})
