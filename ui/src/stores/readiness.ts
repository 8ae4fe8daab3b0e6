import { defineStore } from 'pinia'
import { ref } from 'vue'

/**
 * The page's readiness marker (`data-ready` on the root element): set once the
 * frame has started and every view that asked for it is listening, so whoever
 * waits for it (the end-to-end harness) can rely on the page's subscriptions.
 */
export const useReadinessStore = defineStore('readiness', () => {
  const holds = ref(0)
  const frameStarted = ref(false)

  function update(): void {
    if (frameStarted.value && holds.value === 0) document.documentElement.dataset.ready = '1'
  }

  /** A view delays the marker until its subscriptions are in place; answers the release (once). */
  function hold(): () => void {
    holds.value++
    let released = false
    return () => {
      if (released) return
      released = true
      holds.value--
      update()
    }
  }

  /** The frame has started; the marker follows when no view holds it any more. */
  function frameReady(): void {
    frameStarted.value = true
    update()
  }

  return { holds, frameStarted, hold, frameReady }
})
