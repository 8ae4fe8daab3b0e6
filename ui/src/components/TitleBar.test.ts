import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, type Pinia } from 'pinia'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import { useListFixedListen } from '../stores/listFixedListen'
import TitleBar from './TitleBar.vue'

let shell: FakeShell
let pinia: Pinia

beforeEach(() => {
  shell = new FakeShell().install()
  pinia = createPinia()
  window.__QM_LABEL__ = 'settings'
})

afterEach(() => {
  setTransport(null)
  delete window.__QM_LABEL__
})

function mountBar(props: { title: string; showClostBtn?: boolean; showHideBtn?: boolean; fixed?: string }) {
  return mount(TitleBar, { props, global: { plugins: [pinia] } })
}

const buttons = (w: ReturnType<typeof mountBar>) =>
  w.findAll('.control-button').map((b) => b.find('.program-btn').attributes('id'))

describe('TitleBar', () => {
  it.each([
    { props: { title: '剪贴板', fixed: 'listFixedListen', showHideBtn: true }, shown: ['fixation-button-img', 'hide-button-img'] },
    { props: { title: '设置', showClostBtn: true }, shown: ['close-button-img'] },
    { props: { title: 'bare' }, shown: [] },
  ])('shows the buttons a view asks for: $shown', ({ props, shown }) => {
    const w = mountBar(props)
    expect(w.find('.window-title').text()).toBe(props.title)
    expect(buttons(w)).toEqual(shown)
  })

  it('fixes and unfixes the window together with its store, and a fixed bar is no drag region', async () => {
    const w = mountBar({ title: 't', fixed: 'listFixedListen', showHideBtn: true })
    const store = useListFixedListen(pinia)
    const bar = () => w.find('#title-bar')
    expect(bar().attributes()).toHaveProperty('data-drag-region')
    await w.find('.fixation-button').trigger('click')
    expect(store.state).toBe(1)
    expect(bar().classes()).toContain('fixed')
    expect(bar().attributes()).not.toHaveProperty('data-drag-region')
    expect(buttons(w)).toEqual(['unfixation-button-img', 'hide-button-img'])
    await w.find('.unfixation-button').trigger('click')
    expect(store.state).toBe(0)
    expect(bar().classes()).not.toContain('fixed')
    expect(bar().attributes()).toHaveProperty('data-drag-region')
  })

  it('keeps the buttons out of the drag region', () => {
    const w = mountBar({ title: 't', showClostBtn: true })
    expect(w.find('.window-controls').attributes()).toHaveProperty('data-no-drag')
  })

  it('hides or closes the window the page runs in, and a refusal changes nothing', async () => {
    const w = mountBar({ title: 't', showClostBtn: true, showHideBtn: true })
    shell.failNext('plugin:window|hide', 'refused')
    await w.find('#hide-button-img').trigger('click')
    await w.find('#hide-button-img').trigger('click')
    await w.find('#close-button-img').trigger('click')
    await settle()
    expect(shell.windowActions).toEqual([
      { command: 'hide', label: 'settings' },
      { command: 'close', label: 'settings' },
    ])
  })

  it('stays fixed across hiding, showing the unfix button', async () => {
    window.__QM_LABEL__ = 'main'
    const w = mountBar({ title: 't', fixed: 'listFixedListen', showHideBtn: true })
    await w.find('.fixation-button').trigger('click')
    await w.find('#hide-button-img').trigger('click')
    await settle()
    expect(shell.windowActions).toEqual([{ command: 'hide', label: 'main' }])
    expect(useListFixedListen(pinia).state).toBe(1)
    expect(w.find('.unfixation-button').exists()).toBe(true)
  })
})
