// The page-wide rule for toasts: layout itself is only real in the web engine
// (tests/e2e/notices.test.mjs measures it there); here the rule is seen to
// reach a notice as the views show it, with a path that has no blank to break at.
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import { NMessageProvider, useMessage, type MessageApi } from 'naive-ui'
import './global.css'

const LONG_PATH = '/root/.config/com.zov.Quillmark/clipboard.db.damaged-2025-01-31_23-59-59-2'
let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

async function showNotice(text: string): Promise<Element> {
  let message: MessageApi | undefined
  const Shows = defineComponent({
    setup() {
      message = useMessage()
      return () => null
    },
  })
  wrapper = mount(defineComponent({ setup: () => () => h(NMessageProvider, null, { default: () => h(Shows) }) }), {
    attachTo: document.body,
  })
  message!.warning(text, { closable: true, duration: 0 })
  await nextTick()
  await nextTick()
  const notice = document.querySelector('.n-message')
  expect(notice).not.toBeNull()
  return notice!
}

describe('notices', () => {
  it('wrap a long path anywhere and are kept inside the window with their close mark', async () => {
    const notice = await showNotice('The damaged file was kept as: ' + LONG_PATH)
    const content = notice.querySelector('.n-message__content')!
    expect(content.textContent).toContain(LONG_PATH)
    const wraps = getComputedStyle(content)
    expect([wraps.overflowWrap, parseFloat(wraps.minWidth)]).toEqual(['anywhere', 0])
    // 12 px clear of either edge of the window, whatever its width.
    expect(getComputedStyle(notice.closest('.n-message-wrapper')!).maxWidth).toBe(`calc(${innerWidth}px - 24px)`)
    expect(notice.querySelector('.n-message__close')).not.toBeNull()
  })
})
