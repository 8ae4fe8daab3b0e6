// Subscriptions that live as long as the component that made them.

import { onBeforeUnmount, onMounted } from 'vue'
import { errorMessage, listen, type EventEnvelope, type EventTarget } from '../platform/bridge'
import * as log from '../platform/log'

export interface SubscriptionOptions {
  /** Subscribe only when `start` is called, for a view that orders its start-up steps; otherwise at mount. */
  manual?: boolean
}

export interface Subscription {
  /** Subscribes (once; later calls answer the same promise). Resolves when the back end listens. */
  start(): Promise<void>
}

/**
 * Runs `subscribe` on mount (or at `start`) and the stop it answers on
 * unmount. A subscription that lands after the component went is stopped at
 * once, and none is made any more.
 */
export function useSubscription(
  name: string,
  subscribe: () => Promise<() => unknown>,
  options: SubscriptionOptions = {},
): Subscription {
  let stop: (() => unknown) | null = null
  let gone = false
  let subscribing: Promise<void> | null = null

  function start(): Promise<void> {
    subscribing ??= gone
      ? Promise.resolve()
      : subscribe().then((unsubscribe) => {
          if (gone) void unsubscribe()
          else stop = unsubscribe
        })
    return subscribing
  }

  onMounted(() => {
    if (!options.manual) start().catch((e) => log.error(`订阅 ${name} 失败:` + errorMessage(e)))
  })
  onBeforeUnmount(() => {
    gone = true
    const unsubscribe = stop
    stop = null
    void unsubscribe?.()
  })
  return { start }
}

/** Listens to a back-end event while the calling component is mounted (target Any unless given). */
export function useBackendEvent<T = unknown>(
  event: string,
  handler: (envelope: EventEnvelope<T>) => void,
  options: SubscriptionOptions & { target?: EventTarget } = {},
): Subscription {
  return useSubscription(
    event,
    async () => {
      const unlisten = await listen<T>(event, handler, { target: options.target ?? { kind: 'Any' } })
      // The back end ends a page's subscriptions with the page anyway.
      return () => unlisten().catch(() => {})
    },
    options,
  )
}
