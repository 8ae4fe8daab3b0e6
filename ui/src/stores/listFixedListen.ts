import { defineStore } from 'pinia'

/** 1 while the user has fixed this window open with the title bar's fix button, else 0. */
export const useListFixedListen = defineStore('listFixedListen', {
  state: () => ({ state: 0 as 0 | 1 }),
  actions: {
    stateData(): 0 | 1 {
      return this.state
    },
    fixed() {
      this.state = 1
    },
    unfiexed() {
      this.state = 0
    },
  },
})
