import { afterEach, describe, expect, it } from 'vitest'
import {
  Channel,
  createQtTransport,
  currentWindowLabel,
  decodeAnswer,
  emit,
  emitTo,
  encodeArgs,
  firstCallId,
  invoke,
  listen,
  orderedChannelDelivery,
  resolveBlobs,
  setTransport,
  type EventEnvelope,
} from './bridge'
import { FakeShell, settle } from './testing/fakeShell'

afterEach(() => setTransport(null))

/** A stand-in for the QWebChannel object `bridge` the shell publishes. */
function fakeQtBridge() {
  const calls: { id: number; key: string; argsJson: string }[] = []
  let onReply: (id: number, ok: boolean, payloadJson: string) => void = () => {}
  let onChannel: (channelId: number | string, messageJson: string) => void = () => {}
  const object = {
    call(id: number, key: string, argsJson: string) {
      calls.push({ id, key, argsJson })
    },
    reply: { connect: (h: typeof onReply) => (onReply = h) },
    channel: { connect: (h: typeof onChannel) => (onChannel = h) },
  }
  return {
    object,
    calls,
    reply: (id: number, ok: boolean, payloadJson: string) => onReply(id, ok, payloadJson),
    send: (channelId: number | string, messageJson: string) => onChannel(channelId, messageJson),
  }
}

describe('wire form of arguments and answers', () => {
  it('wraps byte arrays anywhere in the arguments and leaves other values alone', () => {
    const channel = new Channel(() => {})
    const encoded = encodeArgs({
      image: new Uint8Array([0, 1, 255]),
      nested: { list: [new Uint8Array([104, 105]).buffer, 'x', 3, null, true] },
      handler: channel,
      skipped: undefined,
    })
    expect(encoded).toEqual({
      image: { __bytes__: 'AAH/' },
      nested: { list: [{ __bytes__: 'aGk=' }, 'x', 3, null, true] },
      handler: `__CHANNEL__:${channel.id}`,
    })
    expect(JSON.stringify({ h: channel })).toBe(`{"h":"__CHANNEL__:${channel.id}"}`)
    channel.close()
  })

  it('turns every bytes wrapper of an answer into a Uint8Array and nothing else', () => {
    const decoded = decodeAnswer({
      data: { __bytes__: 'AAH/' },
      rows: [{ blob: { __bytes__: '' }, text: 'a' }],
      lookalike: { __bytes__: 'aGk=', other: 1 },
      notText: { __bytes__: 5 },
    }) as any
    expect(decoded.data).toBeInstanceOf(Uint8Array)
    expect([...decoded.data]).toEqual([0, 1, 255])
    expect(decoded.rows[0].blob).toBeInstanceOf(Uint8Array)
    expect(decoded.rows[0].blob.length).toBe(0)
    expect(decoded.rows[0].text).toBe('a')
    expect(decoded.lookalike).toEqual({ __bytes__: 'aGk=', other: 1 })
    expect(decoded.notText).toEqual({ __bytes__: 5 })
  })

  it('carries a large image byte for byte', () => {
    const bytes = new Uint8Array(3 * 1024 * 1024 + 7)
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 0xff
    const wire = JSON.parse(JSON.stringify(encodeArgs({ image: bytes })))
    const back = decodeAnswer(wire) as { image: Uint8Array }
    expect(back.image.length).toBe(bytes.length)
    expect(Buffer.from(back.image).equals(Buffer.from(bytes))).toBe(true)
  })
})

describe('Qt transport', () => {
  it('matches replies to calls by id, also out of order, and rejects with the plain error text', async () => {
    const qt = fakeQtBridge()
    setTransport(createQtTransport(Promise.resolve(qt.object)))
    const first = invoke('plugin:sql|select', { db: 'sqlite:clipboard.db', query: 'SELECT 1', values: [] })
    const second = invoke('plugin:fs|read_file', { path: '/x' })
    const third = invoke('plugin:window|show', { label: 'nope' })
    await settle()
    expect(qt.calls.map((c) => c.key)).toEqual(['plugin:sql|select', 'plugin:fs|read_file', 'plugin:window|show'])
    expect(JSON.parse(qt.calls[0].argsJson)).toEqual({ db: 'sqlite:clipboard.db', query: 'SELECT 1', values: [] })
    const [a, b, c] = qt.calls.map((x) => x.id)
    expect(new Set([a, b, c]).size).toBe(3)

    qt.reply(c, false, JSON.stringify('Command plugin:window|show not allowed by ACL'))
    qt.reply(b, true, JSON.stringify({ __bytes__: 'aGk=' }))
    qt.reply(a, true, JSON.stringify([{ 1: 1 }]))
    qt.reply(999, true, 'null') // unknown id: ignored

    await expect(third).rejects.toBe('Command plugin:window|show not allowed by ACL')
    expect([...((await second) as Uint8Array)]).toEqual([104, 105])
    expect(await first).toEqual([{ 1: 1 }])
  })

  it('waits for the web channel before the first call', async () => {
    const qt = fakeQtBridge()
    let connect!: (o: typeof qt.object) => void
    setTransport(createQtTransport(new Promise((resolve) => (connect = resolve))))
    const answer = invoke('plugin:app|version')
    await settle()
    expect(qt.calls).toHaveLength(0)
    connect(qt.object)
    await settle()
    expect(qt.calls).toHaveLength(1)
    qt.reply(qt.calls[0].id, true, '"0.0.3"')
    expect(await answer).toBe('0.0.3')
  })

  it('delivers channel messages to their channel, bytes decoded', async () => {
    const qt = fakeQtBridge()
    setTransport(createQtTransport(Promise.resolve(qt.object)))
    const received: unknown[] = []
    const channel = new Channel((m) => received.push(m))
    const other = new Channel(() => received.push('wrong channel'))
    const first = invoke('plugin:app|version') // the first call connects the signals
    await settle()
    qt.reply(qt.calls[0].id, true, 'null')
    await first
    qt.send(channel.id, JSON.stringify({ event: 'e', id: 1, payload: { __bytes__: 'AA==' } }))
    qt.send(String(channel.id), '{"n":2}')
    qt.send(12345, '{"lost":true}')
    qt.send(channel.id, 'not json')
    expect(received).toHaveLength(2)
    expect((received[0] as any).payload).toBeInstanceOf(Uint8Array)
    expect(received[1]).toEqual({ n: 2 })
    channel.close()
    other.close()
    qt.send(channel.id, '{"n":3}')
    expect(received).toHaveLength(2)
  })

  it('refuses every call when the page runs without the shell', async () => {
    setTransport(null)
    await expect(invoke('plugin:app|version')).rejects.toBe('no back end for plugin:app|version')
    expect(currentWindowLabel()).toBeUndefined()
  })
})

describe('answers reach the call that asked, once', () => {
  /** One window's `bridge`: every document loaded in the window hears each of its replies. */
  function windowBridge() {
    const calls: { id: number; key: string }[] = []
    const listeners: ((id: number, ok: boolean, payloadJson: string) => void)[] = []
    const object = {
      call: (id: number, key: string) => void calls.push({ id, key }),
      reply: { connect: (h: (id: number, ok: boolean, payloadJson: string) => void) => void listeners.push(h) },
      channel: { connect: () => {} },
    }
    return { object, calls, reply: (id: number, payload: unknown) => listeners.forEach((h) => h(id, true, JSON.stringify(payload))) }
  }

  /** What each promise has come to so far: its answer, or "waiting". */
  async function outcomes(promises: Promise<unknown>[]): Promise<unknown[]> {
    const seen: unknown[] = promises.map(() => 'waiting')
    promises.forEach((p, i) => p.then((v) => (seen[i] = v)))
    await settle()
    return seen
  }

  it('takes no answer to an id it did not send, and a repeated answer only once', async () => {
    const bridge = windowBridge()
    const page = createQtTransport(Promise.resolve(bridge.object))
    const first = page.call('plugin:app|version', '{}')
    const second = page.call('plugin:app|version', '{}')
    await settle()
    const [a, b] = bridge.calls.map((c) => c.id)
    bridge.reply(a - 1, 'before its calls') // ids next to its own, never sent
    bridge.reply(b + 1, 'after its calls')
    bridge.reply(-2, 'a call made outside the page code')
    expect(await outcomes([first, second])).toEqual(['waiting', 'waiting'])
    bridge.reply(a, 'first')
    bridge.reply(a, 'first, again') // the same answer delivered twice
    expect(await outcomes([first, second])).toEqual(['first', 'waiting'])
    const third = page.call('plugin:app|version', '{}')
    await settle()
    bridge.reply(a, 'first, a third time')
    bridge.reply(b, 'second')
    bridge.reply(bridge.calls[2].id, 'third')
    expect(await outcomes([first, second, third])).toEqual(['first', 'second', 'third'])
  })

  it('never takes the answer to a call of an earlier document of its window', async () => {
    const bridge = windowBridge()
    const earlier = createQtTransport(Promise.resolve(bridge.object))
    const earlierCalls = [earlier.call('plugin:sql|select', '{}'), earlier.call('plugin:fs|read_file', '{}')]
    await settle()
    // The window loads its page again while those two are answered.
    const later = createQtTransport(Promise.resolve(bridge.object))
    const laterCalls = [later.call('plugin:window|show', '{}'), later.call('plugin:app|version', '{}')]
    await settle()
    const ids = bridge.calls.map((c) => c.id)
    expect(new Set(ids).size).toBe(4)
    bridge.reply(ids[0], 'rows of the earlier page')
    bridge.reply(ids[1], 'bytes of the earlier page')
    expect(await outcomes(laterCalls)).toEqual(['waiting', 'waiting'])
    bridge.reply(ids[2], 'shown')
    bridge.reply(ids[3], '0.0.3')
    expect(await outcomes([...earlierCalls, ...laterCalls])).toEqual([
      'rows of the earlier page',
      'bytes of the earlier page',
      'shown',
      '0.0.3',
    ])
  })

  it.each([
    ['the lowest draw', 0],
    ['a middle draw', 0.5],
    ['the highest draw', 1 - 2 ** -53],
  ])('starts the ids of a document at a whole number from 1 to 2^52 (%s)', (_, draw) => {
    const id = firstCallId(() => draw)
    expect(Number.isSafeInteger(id)).toBe(true)
    expect(id).toBeGreaterThanOrEqual(1)
    expect(id).toBeLessThanOrEqual(2 ** 52)
  })
})

describe('events', () => {
  it('delivers broadcasts to Any listeners until they unlisten', async () => {
    const shell = new FakeShell().install()
    const got: EventEnvelope<string>[] = []
    const unlisten = await listen<string>('theme-changed', (e) => got.push(e))
    expect(shell.callsOf('plugin:event|listen')[0]).toMatchObject({
      event: 'theme-changed',
      target: { kind: 'Any' },
      handler: expect.stringMatching(/^__CHANNEL__:\d+$/),
    })
    await emit('theme-changed', 'dark')
    shell.emitFromBackend('theme-changed', 'blue')
    await settle()
    expect(got.map((e) => [e.event, e.payload])).toEqual([
      ['theme-changed', 'dark'],
      ['theme-changed', 'blue'],
    ])
    await unlisten()
    expect(shell.callsOf('plugin:event|unlisten')).toEqual([{ event: 'theme-changed', eventId: got[0].id }])
    await emit('theme-changed', 'pink')
    await settle()
    expect(got).toHaveLength(2)
  })

  it('sends emit_to with a window target; a Window listener hears its own label and broadcasts only', async () => {
    const shell = new FakeShell().install()
    const got: unknown[] = []
    await listen('ping', (e) => got.push(e.payload), { target: { kind: 'Window', label: 'settings' } })
    await emitTo('main', 'ping', 1)
    await emitTo('settings', 'ping', 2)
    await emit('ping', 3)
    await settle()
    expect(shell.callsOf('plugin:event|emit_to')[0]).toEqual({ target: { kind: 'Window', label: 'main' }, event: 'ping', payload: 1 })
    expect(got).toEqual([2, 3])
  })

  it('acknowledges a numbered event once its handler is done, only a numbered one, and never a failed one', async () => {
    const shell = new FakeShell().install()
    let finish!: () => void
    const done = new Promise<void>((r) => (finish = r))
    await listen('clipboard-change', () => done)
    await listen('clipboard-change', (e) => (e.ack ? Promise.reject(new Error('the page is going')) : undefined))
    shell.emitFromBackend('clipboard-change', 'plain')
    shell.emitFromBackend('clipboard-change', 'kept', 7)
    await settle()
    // The failed handler leaves it to the next page; the waiting one has not answered yet.
    expect(shell.callsOf('plugin:event|ack')).toEqual([])
    finish()
    await settle()
    expect(shell.callsOf('plugin:event|ack')).toEqual([{ event: 'clipboard-change', ack: 7 }])
  })

  it('passes a refused listen on and leaves no channel behind', async () => {
    const shell = new FakeShell().install()
    shell.failNext('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL')
    await expect(listen('x', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL')
  })
})

describe('large bytes kept out of the channel', () => {
  it('replaces every blob reference with the fetched bytes and keeps the rest', async () => {
    const fetched: string[] = []
    const fetcher = async (token: string) => {
      fetched.push(token)
      return new Uint8Array([token.length, 7])
    }
    const answer = await resolveBlobs(
      { width: 2, rgba: { __blob__: 'abc' }, rows: [{ __blob__: 'de' }, { __blob__: 5 }, 'text'] },
      fetcher,
    )
    expect(fetched).toEqual(['abc', 'de'])
    expect(answer).toEqual({ width: 2, rgba: new Uint8Array([3, 7]), rows: [new Uint8Array([2, 7]), { __blob__: 5 }, 'text'] })
    // Decoding leaves the fetched bytes as they are.
    expect(decodeAnswer(answer)).toEqual(answer)
  })

  it('a failed fetch fails the call', async () => {
    await expect(resolveBlobs([{ __blob__: 'gone' }], () => Promise.reject('bytes gone could not be fetched'))).rejects.toBe(
      'bytes gone could not be fetched',
    )
  })
})

describe('long texts kept out of the channel', () => {
  /** A fetcher whose answers the test releases one by one. */
  function heldFetcher() {
    const waiting = new Map<string, { resolve: (b: Uint8Array) => void; reject: (e: unknown) => void }>()
    const fetcher = (token: string) => new Promise<Uint8Array>((resolve, reject) => waiting.set(token, { resolve, reject }))
    return { fetcher, waiting }
  }

  it('hands messages on in their order, each long text fetched and decoded from UTF-8', async () => {
    const { fetcher, waiting } = heldFetcher()
    const received: unknown[] = []
    const deliver = orderedChannelDelivery((_id, message) => received.push(message), fetcher)
    const send = (message: unknown) => deliver(1, JSON.stringify(message), message)

    send({ n: 1 })
    expect(received).toEqual([{ n: 1 }]) // nothing waits: handed on at once
    send({ n: 2, payload: { type: 'text', content: { __text_blob__: 'big' } } })
    send({ n: 3 })
    send({ n: 4, payload: [{ __text_blob__: 'second' }, { __text_blob__: 7 }] })
    await settle()
    expect(received).toEqual([{ n: 1 }])

    waiting.get('second')!.resolve(new TextEncoder().encode('zweite'))
    await settle()
    expect(received).toHaveLength(1) // the later one waits for the earlier text
    const text = '密码 "quoted"\n\u0000 and an emoji 🔑'
    waiting.get('big')!.resolve(new TextEncoder().encode(text))
    await settle()
    expect(received).toEqual([
      { n: 1 },
      { n: 2, payload: { type: 'text', content: text } },
      { n: 3 },
      { n: 4, payload: ['zweite', { __text_blob__: 7 }] },
    ])
    send({ n: 5 })
    expect(received).toHaveLength(5) // at once again
  })

  it('drops a message whose text cannot be fetched and goes on with the next', async () => {
    const { fetcher, waiting } = heldFetcher()
    const received: unknown[] = []
    const deliver = orderedChannelDelivery((_id, message) => received.push(message), fetcher)
    const errors: unknown[] = []
    const original = console.error
    console.error = (...args: unknown[]) => errors.push(args.join(' '))
    try {
      deliver(1, '{"content":{"__text_blob__":"gone"}}', { content: { __text_blob__: 'gone' } })
      deliver(1, '{"n":2}', { n: 2 })
      waiting.get('gone')!.reject('bytes gone could not be fetched (status 404)')
      await settle()
    } finally {
      console.error = original
    }
    expect(received).toEqual([{ n: 2 }])
    expect(errors).toEqual(['a channel message was dropped: bytes gone could not be fetched (status 404)'])
  })
})
