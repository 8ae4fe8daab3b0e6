import { createApp } from 'vue'
import { createPinia } from 'pinia'
import naive from 'naive-ui'
import App from './App.vue'
import { useLanguage } from './i18n/useLanguage'
import { createAppRouter } from './router'
import { useTheme } from './themes/useTheme'
import './styles/global.css'

/** Page start-up: the stored theme and language are in place before the first rendering. */
export async function startApp(mountPoint: string | Element = '#app') {
  const router = createAppRouter()
  const app = createApp(App)
  const pinia = createPinia()
  app.use(naive)
  app.use(pinia)
  app.use(router)
  await useTheme().initializeTheme()
  await useLanguage().initializeLanguage()
  app.mount(mountPoint)
  return { app, router, pinia }
}

if (!import.meta.env.VITEST) void startApp()
