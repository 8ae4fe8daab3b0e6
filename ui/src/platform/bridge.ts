// The page side of the bridge to the back end (docs/ipc.md). Every platform
// call of the web application goes through `invoke`; nothing else talks to Qt.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue }

/**
 * How commands reach the back end. The bridge hands over the arguments as the
 * JSON text that goes on the wire and takes back the answer as a parsed JSON
 * value in wire form (bytes still as {"__bytes__": base64}); a refusal rejects
 * with the error text.
 */
export interface Transport {
  call(key: string, argsJson: string): Promise<unknown>
}

/** The QWebChannel object the shell publishes as `bridge`. */
interface QtBridgeObject {
  call(id: number, key: string, argsJson: string): void
  reply: { connect(handler: (id: number, ok: boolean, payloadJson: string) => void): void }
  channel: { connect(handler: (channelId: number | string, messageJson: string) => void): void }
}

declare global {
  interface Window {
    __QM_READY__?: Promise<QtBridgeObject>
    __QM_BRIDGE__?: QtBridgeObject
    __QM_LABEL__?: string
  }
}

const CHANNEL_PREFIX = '__CHANNEL__:'
const BYTES_KEY = '__bytes__'

// ---------------------------------------------------------------- bytes

export function bytesToBase64(bytes: Uint8Array): string {
  // Chunked so a multi-megabyte image never builds one huge argument list.
  const chunk = 0x8000
  let binary = ''
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk) as unknown as number[])
  }
  return btoa(binary)
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

function isBytesWrapper(value: object): value is { __bytes__: string } {
  const keys = Object.keys(value)
  return keys.length === 1 && keys[0] === BYTES_KEY && typeof (value as Record<string, unknown>)[BYTES_KEY] === 'string'
}

/** Arguments in wire form: byte arrays wrapped, channels as their reference text. */
export function encodeArgs(value: unknown): unknown {
  if (value instanceof Uint8Array) return { [BYTES_KEY]: bytesToBase64(value) }
  if (value instanceof ArrayBuffer) return { [BYTES_KEY]: bytesToBase64(new Uint8Array(value)) }
  if (ArrayBuffer.isView(value)) {
    return { [BYTES_KEY]: bytesToBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) }
  }
  if (value instanceof Channel) return value.toJSON()
  if (Array.isArray(value)) return value.map(encodeArgs)
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined) out[k] = encodeArgs(v)
    }
    return out
  }
  return value
}

/** An answer from the wire: every {"__bytes__": base64} becomes a Uint8Array, wherever it sits. */
export function decodeAnswer(value: unknown): unknown {
  if (value instanceof Uint8Array) return value
  if (Array.isArray(value)) return value.map(decodeAnswer)
  if (value !== null && typeof value === 'object') {
    if (isBytesWrapper(value)) return base64ToBytes(value.__bytes__)
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value)) out[k] = decodeAnswer(v)
    return out
  }
  return value
}

// ---------------------------------------------------------------- channels

const channels = new Map<number, Channel<any>>()
let nextChannelId = 1

/** A callback the back end may call any number of times until the page goes. */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++
    this.onmessage = onmessage
    channels.set(this.id, this)
  }

  /** Stops delivery; the back end's later messages for this id are dropped. */
  close(): void {
    channels.delete(this.id)
  }

  toJSON(): string {
    return CHANNEL_PREFIX + this.id
  }
}

/** Hands one channel message (wire form) to its channel; transports call this. */
export function deliverChannelMessage(channelId: number | string, message: unknown): void {
  const channel = channels.get(Number(channelId))
  if (!channel) return
  channel.onmessage(decodeAnswer(message))
}

/** The channel id inside a "__CHANNEL__:<id>" reference, or null. */
export function channelIdOf(reference: unknown): number | null {
  if (typeof reference === 'number') return reference
  if (typeof reference !== 'string' || !reference.startsWith(CHANNEL_PREFIX)) return null
  const id = Number(reference.slice(CHANNEL_PREFIX.length))
  return Number.isInteger(id) ? id : null
}

// ---------------------------------------------------------------- Qt transport

const BLOB_KEY = '__blob__'
const BLOB_PATH = '/__ipc/blob/'

/** The token of a {key: token} object that stands for bytes kept out of the channel. */
function referenceToken(value: object, key: string): string | undefined {
  const keys = Object.keys(value)
  const token = (value as Record<string, unknown>)[key]
  return keys.length === 1 && keys[0] === key && typeof token === 'string' ? token : undefined
}

/** Replaces every {key: token} inside `value` with what `resolve` makes of its token. */
async function replaceReferences(value: unknown, key: string, resolve: (token: string) => Promise<unknown>): Promise<unknown> {
  if (Array.isArray(value)) return Promise.all(value.map((v) => replaceReferences(v, key, resolve)))
  if (value !== null && typeof value === 'object') {
    const token = referenceToken(value, key)
    if (token !== undefined) return resolve(token)
    const out: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(value)) out[k] = await replaceReferences(v, key, resolve)
    return out
  }
  return value
}

/** Fetches large bytes that the shell kept out of the channel (docs/ipc.md, Bytes). */
export function fetchBlob(token: string): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest()
    request.open('GET', BLOB_PATH + encodeURIComponent(token))
    request.responseType = 'arraybuffer'
    request.onload = () => {
      if (request.status === 200 && request.response instanceof ArrayBuffer) resolve(new Uint8Array(request.response))
      else reject(`bytes ${token} could not be fetched (status ${request.status})`)
    }
    request.onerror = () => reject(`bytes ${token} could not be fetched`)
    request.send()
  })
}

/** Replaces every {"__blob__": token} of an answer with the fetched Uint8Array. */
export function resolveBlobs(value: unknown, fetcher: (token: string) => Promise<Uint8Array> = fetchBlob): Promise<unknown> {
  return replaceReferences(value, BLOB_KEY, fetcher)
}

const TEXT_BLOB_KEY = '__text_blob__'

/** Replaces every {"__text_blob__": token} of a channel message with the fetched text (UTF-8 on the wire). */
export function resolveTextBlobs(
  value: unknown,
  fetcher: (token: string) => Promise<Uint8Array> = fetchBlob,
): Promise<unknown> {
  return replaceReferences(value, TEXT_BLOB_KEY, async (token) => new TextDecoder().decode(await fetcher(token)))
}

/**
 * Hands channel messages on in the order they came: one that carries a long
 * text waits for its fetch, and every message after it waits for that one.
 */
export function orderedChannelDelivery(
  deliver: (channelId: number | string, message: unknown) => void,
  fetcher: (token: string) => Promise<Uint8Array> = fetchBlob,
): (channelId: number | string, messageJson: string, message: unknown) => void {
  let waiting = 0
  let last: Promise<void> = Promise.resolve()
  return (channelId, messageJson, message) => {
    if (waiting === 0 && !messageJson.includes(`"${TEXT_BLOB_KEY}"`)) {
      deliver(channelId, message)
      return
    }
    waiting++
    const resolved = resolveTextBlobs(message, fetcher)
    last = last
      .then(() => resolved)
      .then(
        (whole) => deliver(channelId, whole),
        // The text is gone (its page reloaded, or it expired): nothing to hand on.
        (e) => console.error(`a channel message was dropped: ${String(e)}`),
      )
      .finally(() => waiting--)
  }
}

function errorTextOf(payloadJson: string): string {
  try {
    const parsed = JSON.parse(payloadJson)
    return typeof parsed === 'string' ? parsed : JSON.stringify(parsed)
  } catch {
    return payloadJson
  }
}

/**
 * Where a document starts numbering its calls: anywhere below 2^52, so that
 * every id stays a whole number in a double, and the ids of two documents
 * (a page and the one loaded after it in its window) do not meet.
 */
export function firstCallId(random: () => number = Math.random): number {
  return 1 + Math.floor(random() * 2 ** 52)
}

/** Talks to the shell's `bridge` object over QWebChannel. */
export function createQtTransport(ready: Promise<QtBridgeObject>): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>()
  let nextCallId = firstCallId()
  const connected = ready.then((bridge) => {
    bridge.reply.connect((id, ok, payloadJson) => {
      // Only answers to this document's own calls, each once: another
      // document's answer, or one delivered again, finds no call waiting.
      const call = pending.get(id)
      if (!call) return
      pending.delete(id)
      if (!ok) {
        call.reject(errorTextOf(payloadJson))
        return
      }
      let answer: unknown
      try {
        answer = payloadJson === '' ? null : JSON.parse(payloadJson)
      } catch (e) {
        call.reject(`malformed answer: ${String(e)}`)
        return
      }
      // Blob references only ever appear in the shell's answers, never in data.
      if (payloadJson.includes(`"${BLOB_KEY}"`)) resolveBlobs(answer).then(call.resolve, call.reject)
      else call.resolve(answer)
    })
    const deliverInOrder = orderedChannelDelivery(deliverChannelMessage)
    bridge.channel.connect((channelId, messageJson) => {
      let message: unknown = null
      try {
        message = JSON.parse(messageJson)
      } catch {
        return
      }
      deliverInOrder(channelId, messageJson, message)
    })
    return bridge
  })
  return {
    async call(key, argsJson) {
      const bridge = await connected
      const id = nextCallId++
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject })
        bridge.call(id, key, argsJson)
      })
    },
  }
}

/** Used where the page runs outside the shell (a plain browser): every call is refused. */
const absentTransport: Transport = {
  call(key) {
    return Promise.reject(`no back end for ${key}`)
  },
}

let transport: Transport | null = null

function currentTransport(): Transport {
  if (!transport) {
    transport = typeof window !== 'undefined' && window.__QM_READY__ ? createQtTransport(window.__QM_READY__) : absentTransport
  }
  return transport
}

/** Replaces how commands are carried (tests answer them with fakes or a real SQLite). */
export function setTransport(next: Transport | null): void {
  transport = next
}

// ---------------------------------------------------------------- commands

/**
 * Runs one command. Resolves with its JSON answer (bytes as Uint8Array) or
 * rejects with the error text, a plain string exactly as the back end wrote it.
 */
export async function invoke<T = unknown>(key: string, args: Record<string, unknown> = {}): Promise<T> {
  const argsJson = JSON.stringify(encodeArgs(args))
  const answer = await currentTransport().call(key, argsJson)
  return decodeAnswer(answer) as T
}

/** The label of this page's window, as the shell gave it (display and routing only). */
export function currentWindowLabel(): string | undefined {
  return typeof window !== 'undefined' ? window.__QM_LABEL__ : undefined
}

// ---------------------------------------------------------------- events

export interface EventEnvelope<T> {
  event: string
  id: number
  payload: T
  /** Set on events the shell keeps until this page has dealt with them. */
  ack?: number
}

export type EventTarget = { kind: 'Any' } | { kind: 'Window'; label: string }

export type UnlistenFn = () => Promise<void>

/** Tells the shell that an event it keeps for this page has been dealt with. A
 * handler that fails has not: the shell hands the event to the next page. */
function acknowledgeWhenDone(event: string, ack: number, handled: unknown): void {
  Promise.resolve(handled).then(
    () =>
      invoke('plugin:event|ack', { event, ack }).catch((e) =>
        console.error(`event ${event} could not be acknowledged: ${errorMessage(e)}`),
      ),
    () => {},
  )
}

/**
 * Subscribes to a broadcast event. Answers the operation that ends the
 * subscription; the subscription also ends with the page. A handler that
 * answers a promise has dealt with an event once it is fulfilled.
 */
export async function listen<T>(
  event: string,
  handler: (envelope: EventEnvelope<T>) => unknown,
  options: { target?: EventTarget | string } = {},
): Promise<UnlistenFn> {
  const target: EventTarget =
    typeof options.target === 'string' ? { kind: 'Window', label: options.target } : (options.target ?? { kind: 'Any' })
  const channel = new Channel<EventEnvelope<T>>((envelope) => {
    if (typeof envelope?.ack !== 'number') return void handler(envelope)
    // A handler that throws has not dealt with it either.
    acknowledgeWhenDone(event, envelope.ack, handler(envelope))
  })
  let eventId: number
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target, handler: channel })
  } catch (e) {
    channel.close()
    throw e
  }
  return async () => {
    channel.close()
    await invoke('plugin:event|unlisten', { event, eventId })
  }
}

/** Sends an event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null })
}

/** Sends an event to the listeners of one window and to every listener with target Any. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: { kind: 'Window', label }, event, payload: payload ?? null })
}

/** The failure's text: the refusal text of a command, or an error's message. */
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  try {
    return JSON.stringify(error)
  } catch {
    return String(error)
  }
}
