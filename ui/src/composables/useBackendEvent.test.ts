import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { setTransport, type EventTarget } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { useBackendEvent, useSubscription, type Subscription } from './useBackendEvent'

let shell: FakeShell

beforeEach(() => {
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

/** Mounts a component that listens to `event`; answers its wrapper, the payloads it got and its subscription. */
function mountListener(event: string, options: { manual?: boolean; target?: EventTarget } = {}) {
  const payloads: unknown[] = []
  let subscription: Subscription | undefined
  const Listener = defineComponent({
    setup() {
      subscription = useBackendEvent(event, ({ payload }) => payloads.push(payload), options)
      return () => h('div')
    },
  })
  const wrapper = mount(Listener)
  return { wrapper, payloads, subscription: subscription! }
}

describe('useBackendEvent', () => {
  it('listens from mount to unmount, and the unmounted component hears nothing more', async () => {
    const { wrapper, payloads } = mountListener('reload-tags')
    await settle()
    expect(shell.callsOf('plugin:event|listen')).toEqual([
      { event: 'reload-tags', target: { kind: 'Any' }, handler: expect.stringMatching(/^__CHANNEL__:\d+$/) },
    ])
    shell.emitFromBackend('reload-tags', 1)
    await settle()
    wrapper.unmount()
    await settle()
    expect(shell.listenerCount('reload-tags')).toBe(0)
    shell.emitFromBackend('reload-tags', 2)
    await settle()
    expect(payloads).toEqual([1])
  })

  it('listens with the target given', async () => {
    mountListener('window://blur', { target: { kind: 'Window', label: 'main' } })
    await settle()
    expect(shell.callsOf('plugin:event|listen')[0].target).toEqual({ kind: 'Window', label: 'main' })
  })

  it('in manual mode listens only at start, once however often started', async () => {
    const { subscription } = mountListener('open-about', { manual: true })
    await settle()
    expect(shell.listenerCount('open-about')).toBe(0)
    await Promise.all([subscription.start(), subscription.start()])
    expect(shell.listenerCount('open-about')).toBe(1)
  })

  it('ends a subscription that lands after unmount, and makes none once unmounted', async () => {
    const { wrapper } = mountListener('open-settings') // the listen is under way
    wrapper.unmount()
    await settle()
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(1)
    expect(shell.listenerCount('open-settings')).toBe(0)

    const late = mountListener('open-about', { manual: true })
    late.wrapper.unmount()
    await late.subscription.start()
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(1)
  })

  it('logs a refused subscription made at mount, and a manual start rejects with the refusal', async () => {
    shell.failNext('plugin:event|listen', 'event name refused')
    mountListener('bad')
    await settle()
    expect(shell.logMessages(5)).toEqual(['订阅 bad 失败:event name refused'])
    shell.failNext('plugin:event|listen', 'event name refused')
    await expect(mountListener('bad', { manual: true }).subscription.start()).rejects.toBe('event name refused')
  })
})

describe('useSubscription', () => {
  it('calls the stop the subscription answered when the component goes', async () => {
    const steps: string[] = []
    const Owner = defineComponent({
      setup() {
        useSubscription('clipboard-change', async () => {
          steps.push('subscribed')
          return () => steps.push('stopped')
        })
        return () => h('div')
      },
    })
    const wrapper = mount(Owner)
    await settle()
    expect(steps).toEqual(['subscribed'])
    wrapper.unmount()
    expect(steps).toEqual(['subscribed', 'stopped'])
  })
})
