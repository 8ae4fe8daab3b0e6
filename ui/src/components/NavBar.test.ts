import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick, ref } from 'vue'
import NavBar from './NavBar.vue'
import type { NavMenuItem } from './navMenuItem'

let wrapper: VueWrapper | null = null

// The icons draw in the colours of the window's theme store.
beforeEach(() => setActivePinia(createPinia()))

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

function menu(overrides: { settings?: () => void; check?: () => void; theme?: () => string } = {}) {
  const current = overrides.theme ?? (() => 'light')
  const items: NavMenuItem[] = [
    {
      key: 'program',
      label: 'Program',
      children: [
        { key: 'settings', label: 'Settings', onClick: overrides.settings },
        { key: 'reload', label: 'Reload' },
        { type: 'divider' },
        { type: 'divider', isHide: true },
        { key: 'exit', label: 'Exit' },
        { key: 'hidden', label: 'Hidden row', isHide: true },
      ],
    },
    {
      key: 'themes',
      label: 'Themes',
      children: ['light', 'dark'].map((id) => ({
        key: 'theme-' + id,
        label: id,
        type: 'theme' as const,
        isCurrentTheme: () => current() === id,
      })),
    },
    { key: 'help', label: 'Help', children: [{ key: 'check', label: 'Check', onClick: overrides.check }] },
    { key: 'gone', label: 'Gone', isHide: true, children: [{ key: 'x', label: 'x' }] },
  ]
  return items
}

function mountBar(items: NavMenuItem[]) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  wrapper = mount(NavBar, { props: { menuItems: items }, attachTo: host })
  return wrapper
}

const topLabel = (w: VueWrapper, text: string) => w.findAll('.navbar-link').find((a) => a.text() === text)!
const openSubmenus = (w: VueWrapper) => w.findAll('.submenu')

describe('NavBar', () => {
  it('draws visible items only and leaves hidden rows and dividers out', async () => {
    const w = mountBar(menu())
    expect(w.findAll('.navbar-link').map((a) => a.text())).toEqual(['Program', 'Themes', 'Help'])
    expect(w.findAll('.navbar-item.has-submenu')).toHaveLength(3)
    await topLabel(w, 'Program').trigger('click')
    const rows = w.findAll('.submenu li')
    expect(rows.map((r) => r.classes()[0])).toEqual(['submenu-item', 'submenu-item', 'divider', 'submenu-item'])
    expect(w.findAll('.submenu-link').map((a) => a.text())).toEqual(['Settings', 'Reload', 'Exit'])
  })

  it('opens on click, closes on a second click and switches between submenus', async () => {
    const w = mountBar(menu())
    expect(openSubmenus(w)).toHaveLength(0)
    await topLabel(w, 'Themes').trigger('click')
    expect(openSubmenus(w)).toHaveLength(1)
    await topLabel(w, 'Themes').trigger('click')
    expect(openSubmenus(w)).toHaveLength(0)
    await topLabel(w, 'Themes').trigger('click')
    await topLabel(w, 'Program').trigger('click')
    expect(openSubmenus(w)).toHaveLength(1)
    expect(w.find('.submenu').text()).toContain('Settings')
  })

  it('runs a row action and closes; a row without action or a divider only close or do nothing', async () => {
    const settings = vi.fn()
    const w = mountBar(menu({ settings }))
    await topLabel(w, 'Program').trigger('click')
    await w.find('.divider').trigger('click')
    expect(openSubmenus(w)).toHaveLength(1)
    await w.findAll('.submenu-link')[0].trigger('click')
    expect(settings).toHaveBeenCalledTimes(1)
    expect(openSubmenus(w)).toHaveLength(0)
    await topLabel(w, 'Program').trigger('click')
    await w.findAll('.submenu-link')[1].trigger('click') // "Reload" has no action here
    expect(openSubmenus(w)).toHaveLength(0)
  })

  it('closes on a click elsewhere in the page, which still reaches its target', async () => {
    const w = mountBar(menu())
    const elsewhere = document.createElement('button')
    const clicked = vi.fn()
    elsewhere.addEventListener('click', clicked)
    document.body.appendChild(elsewhere)
    await topLabel(w, 'Help').trigger('click')
    elsewhere.click()
    await nextTick()
    expect(clicked).toHaveBeenCalledTimes(1)
    expect(openSubmenus(w)).toHaveLength(0)
  })

  it('runs the action of a top-level item without rows and closes any open submenu', async () => {
    const direct = vi.fn()
    const w = mountBar([...menu(), { key: 'direct', label: 'Direct', onClick: direct }])
    await topLabel(w, 'Help').trigger('click')
    await topLabel(w, 'Direct').trigger('click')
    expect(direct).toHaveBeenCalledTimes(1)
    expect(openSubmenus(w)).toHaveLength(0)
  })

  it('marks the current theme live and keeps the other labels aligned with an empty box', async () => {
    const theme = ref('light')
    const w = mountBar(menu({ theme: () => theme.value }))
    await topLabel(w, 'Themes').trigger('click')
    const marks = () => w.findAll('.submenu-link').map((a) => (a.find('.checked-icon').exists() ? 'x' : a.find('.unchecked-icon').exists() ? '-' : '?'))
    expect(marks()).toEqual(['x', '-'])
    await topLabel(w, 'Themes').trigger('click')
    theme.value = 'dark'
    await topLabel(w, 'Themes').trigger('click')
    expect(marks()).toEqual(['-', 'x'])
  })

  it('replaces labels when the items change and keeps the open submenu open', async () => {
    const w = mountBar(menu())
    await topLabel(w, 'Program').trigger('click')
    const renamed = menu()
    renamed[0].label = '程序'
    renamed[0].children![0].label = '偏好设置'
    await w.setProps({ menuItems: renamed })
    expect(topLabel(w, '程序').exists()).toBe(true)
    expect(w.find('.submenu').text()).toContain('偏好设置')
  })
})
