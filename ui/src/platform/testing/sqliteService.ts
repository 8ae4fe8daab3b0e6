// The "sql" plug-in for tests, over a real SQLite (better-sqlite3), typed the
// way the shell's SQL service types values (docs/ipc.md, "Services").
// Node only: never imported by the application bundle.

import Database from 'better-sqlite3'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { base64ToBytes, bytesToBase64 } from '../bridge'
import type { ServiceHandler } from './fakeShell'

type SqlValue = null | number | bigint | string | Buffer

function bindValue(value: unknown): SqlValue {
  if (value === null || value === undefined) return null
  if (typeof value === 'boolean') return value ? 1n : 0n
  if (typeof value === 'number') {
    // Whole numbers are bound as integers, like the shell's service; others as reals.
    return Number.isSafeInteger(value) ? BigInt(value) : value
  }
  if (typeof value === 'string') return value
  if (typeof value === 'object' && !Array.isArray(value) && typeof (value as any).__bytes__ === 'string') {
    return Buffer.from(base64ToBytes((value as any).__bytes__))
  }
  // Any other array or object binds as its compact JSON text, as the shell does.
  return JSON.stringify(value)
}

function rowToWire(row: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [column, value] of Object.entries(row)) {
    if (value instanceof Uint8Array) out[column] = { __bytes__: bytesToBase64(value) }
    else if (typeof value === 'bigint') out[column] = Number(value)
    else out[column] = value
  }
  return out
}

export interface SqliteService {
  handler: ServiceHandler
  /** The folder standing in for the application configuration directory. */
  dir: string
  /** Opens the same file directly, for checks a test makes behind the service's back. */
  open(name?: string): Database.Database
  dispose(): void
}

/** A fresh temporary configuration folder with the "sql" plug-in over it. `busyTimeoutMs`
 * is how long a statement waits for another connection's lock before it fails
 * "database is locked" (the shell waits 5 s). */
export function createSqliteService({ busyTimeoutMs = 5000 }: { busyTimeoutMs?: number } = {}): SqliteService {
  const dir = mkdtempSync(join(tmpdir(), 'quillmark-sql-'))
  const connections = new Map<string, Database.Database>()

  const fileOf = (db: string): string => {
    if (typeof db !== 'string' || !db.startsWith('sqlite:')) throw `invalid connection url: ${db}`
    return join(dir, db.slice('sqlite:'.length))
  }

  const connection = (db: unknown): Database.Database => {
    const found = connections.get(db as string)
    if (!found) throw `database ${String(db)} is not loaded`
    return found
  }

  const valuesOf = (args: Record<string, any>): SqlValue[] => {
    const values = args.values ?? []
    if (!Array.isArray(values)) throw 'invalid args `values`: expected an array'
    return values.map((v) => bindValue(v))
  }

  const handler: ServiceHandler = (command, args) => {
    try {
      switch (command) {
        case 'load': {
          const opened = new Database(fileOf(args.db), { timeout: busyTimeoutMs })
          opened.pragma('foreign_keys = ON')
          connections.get(args.db)?.close()
          connections.set(args.db, opened)
          return args.db
        }
        case 'execute': {
          const statement = connection(args.db).prepare(args.query)
          const values = valuesOf(args)
          if (statement.reader) {
            statement.all(...values)
            return { rowsAffected: 0, lastInsertId: 0 }
          }
          const result = statement.run(...values)
          return { rowsAffected: result.changes, lastInsertId: Number(result.lastInsertRowid) }
        }
        case 'select': {
          const statement = connection(args.db).prepare(args.query)
          const values = valuesOf(args)
          if (!statement.reader) {
            statement.run(...values)
            return []
          }
          return (statement.all(...values) as Record<string, unknown>[]).map(rowToWire)
        }
        case 'close': {
          const names = args.db ? [args.db as string] : [...connections.keys()]
          for (const name of names) {
            connections.get(name)?.close()
            connections.delete(name)
          }
          return true
        }
        default:
          return undefined
      }
    } catch (e) {
      // SQLite's own text, as the shell answers it.
      throw e instanceof Error ? e.message : e
    }
  }

  return {
    handler,
    dir,
    open(name = 'clipboard.db') {
      const db = new Database(join(dir, name))
      db.pragma('foreign_keys = ON')
      return db
    },
    dispose() {
      for (const c of connections.values()) c.close()
      connections.clear()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
