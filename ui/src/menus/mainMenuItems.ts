// The menu of the history window: "Program", "Data", "Themes", "Help".

import type { NavMenuItem } from '../components/navMenuItem'
import type { LanguagePages } from '../i18n/useLanguage'
import { processCommands } from '../platform/commands'
import * as log from '../platform/log'
import { DatabaseService } from '../services/databaseService'
import { WindowManager, openSettingsWindow, openTagsWindow } from '../services/windowManager'
import { themeList } from '../themes/themeList'

/** The toast calls the menu makes (the component library's message service). */
export interface MenuMessages {
  loading(text: string): unknown
  success(text: string): unknown
  error(text: string): unknown
}

export interface MainMenuContext {
  texts: LanguagePages['list']['menu']
  message: MenuMessages
  currentThemeId: () => string
  toggleTheme: (themeId: string) => Promise<void>
  /** Empties the history list once the history was cleared. */
  onHistoryCleared: () => void
}

async function clearHistory(context: MainMenuContext): Promise<void> {
  try {
    const db = await DatabaseService.getInstance()
    await db.clearAll()
  } catch {
    // clearAll has logged the failure.
    context.message.error(context.texts.clearDataFailedMsg)
    return
  }
  context.onHistoryCleared()
  context.message.success(context.texts.clearDataSuccessMsg)
}

function restart(context: MainMenuContext): void {
  context.message.loading('正在重新加载应用程序...')
  // A refused restart leaves only the loading message.
  processCommands.restart().catch(() => {})
}

function exit(context: MainMenuContext): void {
  context.message.loading('正在关闭应用程序...')
  processCommands.exit(0).catch(() => {})
}

function switchTheme(context: MainMenuContext, themeId: string): void {
  log.info('切换主题:' + themeId)
  void context.toggleTheme(themeId)
}

function openAbout(): void {
  void WindowManager.createWin({
    label: 'about',
    url: '/about',
    width: 350,
    height: 270,
    resizable: false,
    alwaysOnTop: true,
    visible: true,
  })
}

export function mainMenuItems(context: MainMenuContext): NavMenuItem[] {
  const texts = context.texts
  return [
    {
      key: '程序',
      label: texts.program,
      children: [
        { key: '偏好设置', label: texts.settings, onClick: openSettingsWindow },
        { key: '重新加载', label: texts.reload, onClick: () => restart(context) },
        { type: 'divider' },
        { key: '关闭', label: texts.exit, onClick: () => exit(context) },
      ],
    },
    {
      key: '数据',
      label: texts.data,
      children: [
        { key: '标签管理', label: texts.tagManger, onClick: openTagsWindow },
        { key: '数据视图', label: texts.dataView, isHide: true },
        { key: '清空剪贴板', label: texts.clearData, onClick: () => clearHistory(context) },
        { type: 'divider', isHide: true },
        { key: '数据导入', label: texts.dataImport, isHide: true },
        { key: '数据导出', label: texts.dataExport, isHide: true },
      ],
    },
    {
      key: '主题',
      label: texts.themes,
      children: themeList.map((theme) => ({
        key: 'theme-' + theme.id,
        label: texts[theme.id as 'light' | 'dark' | 'blue' | 'pink'],
        type: 'theme' as const,
        isCurrentTheme: () => context.currentThemeId() === theme.id,
        onClick: () => switchTheme(context, theme.id),
      })),
    },
    {
      key: '帮助',
      label: texts.help,
      children: [
        { key: '使用说明', label: texts.instructions, isHide: true },
        { key: '更新日志', label: texts.updateLog, isHide: true },
        // Nothing in the program starts an update check.
        { key: '检查更新', label: texts.checkForUpdate, onClick: () => {} },
        { key: '关于', label: texts.about, onClick: openAbout },
      ],
    },
  ]
}
