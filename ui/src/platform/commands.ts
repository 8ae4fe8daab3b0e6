// The back end's commands as typed calls (docs/ipc.md gives each one's name,
// arguments and answer). Views, components and services call these; only this
// module and the bridge's event calls spell a command's name.

import { invoke, type Channel } from './bridge'

/** Base directory numbers of the file service (docs/ipc.md, "fs and resources"). */
export const BaseDir = { AppData: 14, AppLocalData: 15 } as const

export type BaseDirNumber = (typeof BaseDir)[keyof typeof BaseDir]

export interface FileOptions {
  baseDir?: BaseDirNumber
}

/** A window as the page creates it; `null` means "not given". */
export interface WindowOptions {
  label: string | null
  title: string
  url: string
  width: number
  height: number
  minWidth: number | null
  minHeight: number | null
  maxWidth: number | null
  maxHeight: number | null
  x: number | null
  y: number | null
  center: boolean
  maximized: boolean
  decorations: boolean
  alwaysOnTop: boolean
  dragDropEnabled: boolean
  visible: boolean
  focus: boolean
  resizable: boolean
}

export type WindowCommand = 'show' | 'hide' | 'close' | 'set_focus' | 'minimize' | 'maximize'

export type SqlValue = string | number | null

/** One press or release of a registered shortcut, as its handler channel receives it. */
export interface ShortcutMessage {
  shortcut: string
  id: number
  state: 'Pressed' | 'Released'
}

export const windowCommands = {
  /** The labels of all windows. */
  getAll: () => invoke<string[]>('plugin:window|get_all_windows'),
  run: (command: WindowCommand, label: string | undefined) => invoke<null>(`plugin:window|${command}`, { label }),
  /** Refused with the error text, for example when the label is in use. */
  create: (options: WindowOptions) => invoke<null>('plugin:webview|create_webview_window', { options }),
}

export const fsCommands = {
  exists: (path: string, options?: FileOptions) => invoke<boolean>('plugin:fs|exists', { path, options }),
  readFile: (path: string, options?: FileOptions) => invoke<Uint8Array | number[]>('plugin:fs|read_file', { path, options }),
  /** Replaces the whole file atomically; bytes are written as they are. */
  writeTextFile: (path: string, data: string | Uint8Array, options?: FileOptions) =>
    invoke<null>('plugin:fs|write_text_file', { path, data, options }),
  /** A new, empty file; answers its resource id. */
  create: (path: string, options?: FileOptions) => invoke<number>('plugin:fs|create', { path, options }),
  write: (rid: number, data: Uint8Array) => invoke<number>('plugin:fs|write', { rid, data }),
  remove: (path: string, options?: FileOptions & { recursive?: boolean }) => invoke<null>('plugin:fs|remove', { path, options }),
  closeResource: (rid: number) => invoke<null>('plugin:resources|close', { rid }),
}

export const sqlCommands = {
  /** Opens the database; answers the connection string. */
  load: (db: string) => invoke<string>('plugin:sql|load', { db }),
  execute: (db: string, query: string, values: SqlValue[]) => invoke<unknown>('plugin:sql|execute', { db, query, values }),
  select: <T>(db: string, query: string, values: SqlValue[]) => invoke<T[]>('plugin:sql|select', { db, query, values }),
}

export const clipboardCommands = {
  writeText: (text: string) => invoke<null>('plugin:clipboard-manager|write_text', { text }),
  /** The bytes of an image file (PNG). */
  writeImage: (image: Uint8Array | number[]) => invoke<null>('plugin:clipboard-manager|write_image', { image }),
}

export const shortcutCommands = {
  /** All or none are registered. */
  register: (shortcuts: string[], handler: Channel<ShortcutMessage>) =>
    invoke<null>('plugin:global-shortcut|register', { shortcuts, handler }),
  unregister: (shortcuts: string[]) => invoke<null>('plugin:global-shortcut|unregister', { shortcuts }),
  isRegistered: (shortcut: string) => invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut }),
}

export const autostartCommands = {
  isEnabled: () => invoke<boolean>('plugin:autostart|is_enabled'),
  enable: () => invoke<null>('plugin:autostart|enable'),
  disable: () => invoke<null>('plugin:autostart|disable'),
}

export const processCommands = {
  exit: (code: number) => invoke<null>('plugin:process|exit', { code }),
  restart: () => invoke<null>('plugin:process|restart'),
}

export const appCommands = {
  version: () => invoke<string>('plugin:app|version'),
  /** Opens a mailto:, tel:, http:// or https:// address with the desktop's handler. */
  openAddress: (path: string) => invoke<null>('plugin:shell|open', { path }),
  /** Rebuilds the tray menu from "language.json". */
  reloadTrayMenu: () => invoke<null>('reload_tray_menu'),
  log: (level: number, message: string, location: string | undefined) =>
    invoke<null>('plugin:log|log', { level, message, location }),
}
