// Tells the user of each settings file this window found damaged, kept aside
// and began anew with the defaults. Inside the message provider of the root
// view, so every window can tell it, whichever first read the file.
import { computed, defineComponent, watch } from 'vue'
import { useMessage } from 'naive-ui'
import { useLanguage } from '../i18n/useLanguage'
import { useSettingsStore } from '../stores/settings'

export default defineComponent({
  name: 'SettingsFileNotice',
  setup() {
    const message = useMessage()
    const settings = useSettingsStore()
    const { currentLanguage } = useLanguage()
    const text = computed(() => currentLanguage.value.pages.settings.settingsFileKeptMsg)
    watch(
      () => settings.keptAside.length,
      () => {
        // It stays until closed: the history window may be hidden when it starts.
        for (const kept of settings.takeKeptAside()) message.warning(text.value + kept, { closable: true, duration: 0 })
      },
      { immediate: true },
    )
    return () => null
  },
})
