import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import About from './views/About.vue'
import ClipboardList from './views/ClipboardList.vue'
import Settings from './views/Settings.vue'
import TagsManager from './views/TagsManager.vue'

// One route per window label; no "/" and no catch-all, so an unknown path shows a blank page.
export const appRoutes: RouteRecordRaw[] = [
  { path: '/list', name: 'ClipboardList', component: ClipboardList },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/tags', name: 'TagsManager', component: TagsManager },
  { path: '/about', name: 'About', component: About },
]

export function createAppRouter() {
  return createRouter({ history: createWebHistory(''), routes: appRoutes })
}
