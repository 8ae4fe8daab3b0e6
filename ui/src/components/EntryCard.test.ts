import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { languageList, useLanguage } from '../i18n/useLanguage'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import type { ClipboardItem } from '../services/databaseService'
import EntryCard from './EntryCard.vue'

beforeEach(() => setActivePinia(createPinia()))

function entry(overrides: Partial<ClipboardItem> = {}): ClipboardItem {
  return {
    id: 7,
    content: 'hello',
    copy_time: Date.UTC(2025, 0, 2, 3, 4, 5),
    is_topped: 0,
    top_time: null,
    type: 'text',
    file_path: null,
    tags: [],
    ...overrides,
  }
}

function mountCard(item: ClipboardItem, extra: Record<string, unknown> = {}) {
  return mount(EntryCard, { props: { item, menuOpen: false, thumbnails: new Map<string, string>(), ...extra } })
}

/** The card of the image /x/a.png showing `thumbnail`, in the document so its preview can open. */
function mountImageCard(thumbnail: string) {
  const image = entry({ type: 'image', content: 'a.png', file_path: '/x/a.png' })
  return mount(EntryCard, {
    props: { item: image, menuOpen: false, thumbnails: new Map([['/x/a.png', thumbnail]]) },
    attachTo: document.body,
  })
}

describe('EntryCard', () => {
  it('shows the copy time to the second in the web view locale, also for a pinned entry', () => {
    const item = entry({ is_topped: 1, top_time: 99 })
    const w = mountCard(item)
    expect(w.find('.card-title').text()).toBe(new Date(item.copy_time).toLocaleString())
  })

  it.each([
    ['text', '文本'],
    ['image', '图片'],
    ['other', '未知内容'],
  ])('labels type %s as %s in either language', (type, label) => {
    useLanguage().currentLanguage.value = languageList[1]
    expect(mountCard(entry({ type })).find('.type-label').text()).toBe(label)
  })

  it('shows an image entry as its thumbnail, or the placeholder until it is loaded', () => {
    const image = entry({ type: 'image', content: 'a.png', file_path: '/x/a.png' })
    expect(mountCard(image).find('[data-icon="ImageFiledIcon"]').exists()).toBe(true)
    const loaded = mountCard(image, { thumbnails: new Map([['/x/a.png', 'data:image/png;base64,AAAA']]) })
    expect(loaded.find('[data-icon="ImageFiledIcon"]').exists()).toBe(false)
    expect(loaded.find('.thumbnail img').attributes('src')).toBe('data:image/png;base64,AAAA')
  })

  it('draws each tag as a chip in its colour with readable text, even for a colour it cannot read', () => {
    const tags = [
      { id: 1, name: 'dark', color: '#000', created_at: 1 },
      { id: 2, name: 'light', color: 'rgba(255, 255, 0, 1)', created_at: 2 },
      { id: 3, name: 'none', color: null, created_at: 3 },
    ]
    const w = mountCard(entry({ tags }))
    const chips = w.findAll('.item-tag-name')
    expect(chips.map((c) => c.text())).toEqual(['dark', 'light', 'none'])
    expect(chips.map((c) => (c.element as HTMLElement).style.color)).toEqual([
      'rgba(255, 255, 255, 1)',
      'rgba(0, 0, 0, 1)',
      'var(--theme-text)',
    ])
    expect(mountCard(entry()).find('.card-tags').exists()).toBe(false)
  })

  it('asks to pin an entry that is not pinned and to unpin one that is', async () => {
    const loose = mountCard(entry())
    await loose.find('.pin-button').trigger('click')
    expect(loose.emitted()).toHaveProperty('pin', [[7]])
    const pinned = mountCard(entry({ is_topped: 1 }))
    await pinned.find('.pin-button').trigger('click')
    expect(pinned.emitted()).toHaveProperty('unpin', [[7]])
  })

  it('copies back on a double-click anywhere, a button included', async () => {
    const w = mountCard(entry())
    await w.find('.more-button').trigger('dblclick')
    expect(w.emitted('copy')).toHaveLength(1)
  })

  it('opens a thumbnail preview only when no second click follows, and copies on a double-click', async () => {
    vi.useFakeTimers()
    try {
      const w = mountImageCard('data:image/png;base64,AAAA')
      const preview = () => document.querySelector('.n-image-preview-container')
      const img = w.find('.thumbnail img')
      // A double-click: no preview at any time, and the card copies.
      await img.trigger('click', { detail: 1 })
      await img.trigger('click', { detail: 2 })
      await img.trigger('dblclick', { detail: 2 })
      await vi.advanceTimersByTimeAsync(1000)
      expect(preview()).toBeNull()
      expect(w.emitted('copy')).toHaveLength(1)
      // A single click: the preview, once the double-click's time has passed.
      await img.trigger('click', { detail: 1 })
      await vi.advanceTimersByTimeAsync(100)
      expect(preview()).toBeNull()
      await vi.advanceTimersByTimeAsync(1000)
      expect(preview()).not.toBeNull()
      w.unmount()
    } finally {
      vi.useRealTimers()
      document.body.innerHTML = ''
    }
  })

  it.each([
    ['reads the whole file when the preview opens and releases it when it closes', true],
    ['previews the thumbnail, with a logged error, when the file cannot be read', false],
  ])('%s', async (_, fileThere) => {
    const shell = new FakeShell().install()
    const FILE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 9, 9])
    if (fileThere) shell.files.set('/x/a.png', FILE)
    const made = vi.spyOn(URL, 'createObjectURL')
    const revoked = vi.spyOn(URL, 'revokeObjectURL')
    vi.useFakeTimers()
    try {
      const w = mountImageCard('blob:thumbnail')
      const previewed = () => document.querySelector<HTMLImageElement>('.n-image-preview')?.getAttribute('src')
      // Nothing of the full file is read for the card itself.
      expect(made).not.toHaveBeenCalled()
      await w.find('.thumbnail img').trigger('click', { detail: 1 })
      await vi.advanceTimersByTimeAsync(1000)
      await settle()
      if (!fileThere) {
        expect(previewed()).toBe('blob:thumbnail')
        expect(shell.logMessages(5)).toEqual([expect.stringMatching(/^读取图片文件失败:/)])
        return
      }
      const full = made.mock.results[0].value as string
      expect(previewed()).toBe(full)
      expect(new Uint8Array(await (made.mock.calls[0][0] as Blob).arrayBuffer())).toEqual(FILE)
      expect(w.find('.thumbnail img').attributes('src')).toBe('blob:thumbnail')
      expect(revoked).not.toHaveBeenCalled()
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      await vi.advanceTimersByTimeAsync(1000)
      await settle()
      expect(revoked).toHaveBeenCalledWith(full)
      expect(made).toHaveBeenCalledTimes(1)
      w.unmount()
    } finally {
      vi.useRealTimers()
      vi.restoreAllMocks()
      setTransport(null)
      document.body.innerHTML = ''
    }
  })

  it('shows its menu only while open, with the draggable bind item', () => {
    const w = mountCard(entry(), { menuOpen: true })
    expect(w.findAll('.dropdown-item').map((i) => i.text())).toEqual(['删除', '绑定标签'])
    expect(w.find('.dropdown-item.drag').attributes('draggable')).toBe('true')
    expect(mountCard(entry()).find('.dropdown-menu').exists()).toBe(false)
  })
})
