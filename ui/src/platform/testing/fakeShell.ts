// An in-memory stand-in for the shell's services, for Vitest. It speaks the
// wire form of docs/ipc.md: it receives the argument JSON text the bridge
// sends and answers JSON values with bytes as {"__bytes__": base64}.

import { base64ToBytes, bytesToBase64, channelIdOf, deliverChannelMessage, setTransport, type Transport } from '../bridge'

export const APP_DATA_DIR = '/home/tester/.config/com.zov.Quillmark'
export const APP_LOCAL_DATA_DIR = '/home/tester/.local/share/com.zov.Quillmark'

/** Base directory numbers the pages use (docs/ipc.md, "Services"). */
const BASE_DIRS: Record<number, string> = {
  13: APP_DATA_DIR, // AppConfig: the same folder as AppData on this platform
  14: APP_DATA_DIR,
  15: APP_LOCAL_DATA_DIR,
}

export interface RecordedCall {
  key: string
  args: Record<string, any>
}

export interface LogRecord {
  level: number
  message: string
  location?: string
}

/** A service of the fake: answers a command of its plug-in, or `undefined` when it does not know it. */
export type ServiceHandler = (command: string, args: Record<string, any>) => unknown | Promise<unknown>

interface Listener {
  id: number
  event: string
  target: { kind: string; label?: string }
  channelId: number
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]

function bytesFromWire(value: unknown): Uint8Array {
  if (Array.isArray(value)) return Uint8Array.from(value as number[])
  if (value && typeof value === 'object' && typeof (value as any).__bytes__ === 'string') {
    return base64ToBytes((value as any).__bytes__)
  }
  throw `invalid args \`data\`: expected bytes`
}

function bytesToWire(bytes: Uint8Array): { __bytes__: string } {
  return { __bytes__: bytesToBase64(bytes) }
}

export class FakeShell implements Transport {
  readonly calls: RecordedCall[] = []
  readonly logs: LogRecord[] = []
  /** Files by absolute path. Folders exist implicitly, plus those in `folders`. */
  readonly files = new Map<string, Uint8Array>()
  readonly folders = new Set<string>()
  readonly windows: string[] = ['main']
  readonly createdWindows: Record<string, any>[] = []
  readonly windowActions: { command: string; label: string }[] = []
  clipboard: { type: 'text'; text: string } | { type: 'image'; bytes: Uint8Array } | null = null
  version = '0.0.3'

  private listeners: Listener[] = []
  private nextListenerId = 1
  private resources = new Map<number, string>()
  private nextRid = 1
  private failures = new Map<string, string[]>()
  private holds = new Map<string, Promise<void>[]>()
  private services = new Map<string, ServiceHandler>()

  /** Installs this fake as the bridge's transport. */
  install(): this {
    setTransport(this)
    return this
  }

  /** Adds a plug-in of its own, such as the SQLite-backed "sql". */
  addService(plugin: string, handler: ServiceHandler): this {
    this.services.set(plugin, handler)
    return this
  }

  /** The next call of `key` fails with `text` (queued: one text per call). */
  failNext(key: string, text: string): this {
    const queue = this.failures.get(key) ?? []
    queue.push(text)
    this.failures.set(key, queue)
    return this
  }

  /** The next call of `key` waits until the answered function is called (queued: one hold per call). */
  holdNext(key: string): () => void {
    let release!: () => void
    const queue = this.holds.get(key) ?? []
    queue.push(new Promise<void>((resolve) => (release = resolve)))
    this.holds.set(key, queue)
    return release
  }

  callsOf(key: string): Record<string, any>[] {
    return this.calls.filter((c) => c.key === key).map((c) => c.args)
  }

  logMessages(level?: number): string[] {
    return this.logs.filter((r) => level === undefined || r.level === level).map((r) => r.message)
  }

  readText(path: string): string | undefined {
    const bytes = this.files.get(path)
    return bytes && new TextDecoder().decode(bytes)
  }

  writeText(path: string, text: string): void {
    this.files.set(path, new TextEncoder().encode(text))
  }

  /** Broadcasts an event from the back end, as `EventSink::emit_all` does; with `ack`, as
   * a held event handed to the history page is. */
  emitFromBackend(event: string, payload: unknown, ack?: number): void {
    this.deliver(event, payload, null, ack)
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length
  }

  async call(key: string, argsJson: string): Promise<unknown> {
    const args = JSON.parse(argsJson) as Record<string, any>
    if (args === null || typeof args !== 'object' || Array.isArray(args)) throw 'arguments must be a JSON object'
    this.calls.push({ key, args })
    // The shell answers on a later turn of the event loop, never synchronously.
    await Promise.resolve()
    const held = this.holds.get(key)?.shift()
    if (held) await held
    const queued = this.failures.get(key)
    if (queued && queued.length > 0) throw queued.shift()
    return this.dispatch(key, args)
  }

  private async dispatch(key: string, args: Record<string, any>): Promise<unknown> {
    const match = /^plugin:([^|]+)\|(.+)$/.exec(key)
    if (!match) throw `Command ${key} not found`
    const [, plugin, command] = match
    const service = this.services.get(plugin)
    if (service) {
      const answer = await service(command, args)
      if (answer !== undefined) return answer
      throw `Command ${key} not found`
    }
    const answer = this.builtin(plugin, command, args)
    if (answer === undefined) throw `Command ${key} not found`
    return answer
  }

  private resolvePath(path: string, options?: { baseDir?: number }): string {
    if (typeof path !== 'string') throw 'invalid args `path`: expected a string'
    if (options?.baseDir === undefined) return path
    const base = BASE_DIRS[options.baseDir]
    if (!base) throw `unknown base directory ${options.baseDir}`
    return `${base}/${path}`
  }

  private builtin(plugin: string, command: string, args: Record<string, any>): unknown {
    const key = `${plugin}|${command}`
    switch (key) {
      case 'log|log':
        this.logs.push({ level: args.level, message: args.message, location: args.location })
        return null
      case 'fs|exists': {
        const path = this.resolvePath(args.path, args.options)
        return this.files.has(path) || this.folderExists(path)
      }
      case 'fs|read_file': {
        const path = this.resolvePath(args.path, args.options)
        const bytes = this.files.get(path)
        if (!bytes) throw `failed to open file at path: ${path} with error: No such file or directory (os error 2)`
        return bytesToWire(bytes)
      }
      case 'fs|write_text_file': {
        const path = this.resolvePath(args.path, args.options)
        if (typeof args.data === 'string') this.writeText(path, args.data)
        else this.files.set(path, bytesFromWire(args.data))
        return null
      }
      case 'fs|create': {
        const path = this.resolvePath(args.path, args.options)
        this.files.set(path, new Uint8Array())
        const rid = this.nextRid++
        this.resources.set(rid, path)
        return rid
      }
      case 'fs|write': {
        const path = this.resources.get(args.rid)
        if (!path) throw `unknown resource id: ${args.rid}`
        const data = bytesFromWire(args.data)
        const old = this.files.get(path) ?? new Uint8Array()
        const joined = new Uint8Array(old.length + data.length)
        joined.set(old)
        joined.set(data, old.length)
        this.files.set(path, joined)
        return data.length
      }
      case 'resources|close':
        if (!this.resources.delete(args.rid)) throw `unknown resource id: ${args.rid}`
        return null
      case 'fs|remove': {
        const path = this.resolvePath(args.path, args.options)
        if (this.files.delete(path)) return null
        if (!this.folderExists(path)) throw `failed to remove path: ${path} with error: No such file or directory (os error 2)`
        const inside = [...this.files.keys()].filter((p) => p.startsWith(path + '/'))
        if (inside.length > 0 && !args.options?.recursive) throw `failed to remove path: ${path}: Directory not empty`
        for (const p of inside) this.files.delete(p)
        for (const f of [...this.folders]) if (f === path || f.startsWith(path + '/')) this.folders.delete(f)
        return null
      }
      case 'event|listen': {
        const channelId = channelIdOf(args.handler)
        if (channelId === null) throw 'invalid args `handler`: expected a channel'
        const id = this.nextListenerId++
        this.listeners.push({ id, event: args.event, target: args.target ?? { kind: 'Any' }, channelId })
        return id
      }
      case 'event|unlisten':
        this.listeners = this.listeners.filter((l) => !(l.id === args.eventId && l.event === args.event))
        return null
      case 'event|ack':
        return null
      case 'event|emit':
        this.deliver(args.event, args.payload, null)
        return null
      case 'event|emit_to':
        this.deliver(args.event, args.payload, args.target?.label ?? args.target)
        return null
      case 'window|get_all_windows':
        return [...this.windows]
      case 'webview|create_webview_window': {
        const options = args.options
        if (this.windows.includes(options.label)) throw `a webview with label \`${options.label}\` already exists`
        this.windows.push(options.label)
        this.createdWindows.push(options)
        return null
      }
      case 'window|show':
      case 'window|hide':
      case 'window|set_focus':
      case 'window|minimize':
      case 'window|maximize':
      case 'window|close':
        this.windowActions.push({ command, label: args.label })
        if (command === 'close') this.windows.splice(this.windows.indexOf(args.label), 1)
        return null
      case 'clipboard-manager|write_text':
        this.clipboard = { type: 'text', text: String(args.text) }
        return null
      case 'clipboard-manager|write_image': {
        const bytes = bytesFromWire(args.image)
        if (!PNG_SIGNATURE.every((b, i) => bytes[i] === b)) throw 'The image format could not be determined'
        this.clipboard = { type: 'image', bytes }
        return null
      }
      case 'app|version':
        return this.version
      default:
        return undefined
    }
  }

  private folderExists(path: string): boolean {
    if (this.folders.has(path)) return true
    for (const p of this.files.keys()) if (p.startsWith(path + '/')) return true
    return false
  }

  private deliver(event: string, payload: unknown, toLabel: string | null, ack?: number): void {
    for (const listener of this.listeners) {
      if (listener.event !== event) continue
      const targeted = listener.target.kind === 'Window' && toLabel !== null && listener.target.label !== toLabel
      if (targeted) continue
      const envelope = { event, id: listener.id, payload: payload ?? null, ...(ack === undefined ? {} : { ack }) }
      queueMicrotask(() => deliverChannelMessage(listener.channelId, envelope))
    }
  }
}

// Taken at load, so settling still turns the event loop while a test drives a timer's clock by hand.
const realSetTimeout = globalThis.setTimeout

/** Waits until every queued answer and event of the fake has been handled. */
export async function settle(turns = 20): Promise<void> {
  for (let i = 0; i < turns; i++) await new Promise<void>((resolve) => realSetTimeout(resolve, 0))
}
