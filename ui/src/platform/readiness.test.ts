import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { frameReady, holdReadiness } from './readiness'

const ready = () => document.documentElement.dataset.ready

beforeEach(() => {
  setActivePinia(createPinia())
  delete document.documentElement.dataset.ready
})

describe('the readiness marker', () => {
  it('waits for the frame and for every view that holds it', () => {
    const releaseList = holdReadiness()
    const releaseOther = holdReadiness()
    frameReady()
    expect(ready()).toBeUndefined()
    releaseList()
    releaseList() // a second release of the same hold changes nothing
    expect(ready()).toBeUndefined()
    releaseOther()
    expect(ready()).toBe('1')
  })

  it('is set by the frame alone when no view holds it, and not before the frame', () => {
    const release = holdReadiness()
    release()
    expect(ready()).toBeUndefined()
    frameReady()
    expect(ready()).toBe('1')
  })
})
