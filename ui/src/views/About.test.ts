import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { mountPage } from '../components/settings/testing'
import { useLanguage } from '../i18n/useLanguage'
import { setTransport } from '../platform/bridge'
import { FakeShell, settle } from '../platform/testing/fakeShell'
import About from './About.vue'

let shell: FakeShell
let wrapper: VueWrapper | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  shell = new FakeShell().install()
  shell.addService('shell', (command) => (command === 'open' ? null : undefined))
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  setTransport(null)
})

const versionLine = (w: VueWrapper) => w.find('.version-info').text()

describe('About', () => {
  it('shows the label alone until the version answers, then the version', async () => {
    wrapper = mountPage(About)
    await nextTick()
    expect(versionLine(wrapper)).toBe('版本:')
    await settle()
    expect(versionLine(wrapper)).toBe('版本: 0.0.3')
    expect(shell.callsOf('plugin:app|version')).toEqual([{}])
    expect(wrapper.find('.app-name').text()).toBe('剪贴板')
  })

  it('keeps the label alone when the version cannot be had', async () => {
    shell.failNext('plugin:app|version', 'Command plugin:app|version not allowed by ACL')
    wrapper = mountPage(About)
    await settle()
    expect(versionLine(wrapper)).toBe('版本:')
  })

  it('opens each link with the desktop opener and stays as it is', async () => {
    wrapper = mountPage(About)
    await settle()
    await wrapper.find('[data-test="feedback-link"]').trigger('click')
    await wrapper.find('[data-test="project-link"]').trigger('click')
    await settle()
    expect(shell.callsOf('plugin:shell|open')).toEqual([
      { path: 'https://quillmark.invalid/issues' },
      { path: 'https://quillmark.invalid' },
    ])
    expect(versionLine(wrapper)).toBe('版本: 0.0.3')
  })

  it('follows the language, except the project page label', async () => {
    wrapper = mountPage(About)
    await settle()
    await useLanguage().toggleLanguage('english')
    await settle()
    expect(wrapper.find('.app-name').text()).toBe('Clipboard')
    expect(versionLine(wrapper)).toBe('Version: 0.0.3')
    expect(wrapper.find('[data-test="feedback-link"]').text()).toBe('Problem Feedback')
    expect(wrapper.find('[data-test="project-link"]').text()).toBe('quillmark.invalid')
  })
})
