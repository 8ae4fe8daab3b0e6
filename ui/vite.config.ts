import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    // Qt 6.4's WebEngine is Chromium 102.
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    // Every asset is a file of its own: the shell serves the six files it embeds, nothing inline.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // ctest runs this beside the C++ and end-to-end tests on the same cores.
    testTimeout: 30000,
    // The settings window's layout rules, and the page-wide rules for toasts,
    // are checked against the page's own stylesheets.
    css: { include: [/components\/settings\/.*\.(vue|css)/, /views\/Settings\.vue/, /styles\/global\.css/] },
  },
})
