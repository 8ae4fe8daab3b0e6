import { defineStore } from 'pinia'

export const CopyState = {
  SUCCESS: 'success',
  COPING: 'coping',
} as const

export type CopyState = (typeof CopyState)[keyof typeof CopyState]

/**
 * Whether a clipboard change is being stored. Changes can overlap, so the
 * stores in flight are counted: the state returns to "success" only when the
 * last one ends, and the history list reloads after the newest entry exists.
 */
export const useClipboardListen = defineStore('clipboardListen', {
  state: () => ({ state: CopyState.SUCCESS as CopyState, inFlight: 0 }),
  actions: {
    stateData(): CopyState {
      return this.state
    },
    coping() {
      this.inFlight++
      this.state = CopyState.COPING
    },
    success() {
      this.inFlight = Math.max(0, this.inFlight - 1)
      if (this.inFlight === 0) this.state = CopyState.SUCCESS
    },
  },
})
