/** One item of a menu bar: a top-level entry or a row of its submenu. */
export interface NavMenuItem {
  /** Tells siblings apart; the bar remembers the open submenu by it. */
  key?: string
  label?: string
  /** The rows of a top-level item's submenu (one level only). */
  children?: NavMenuItem[]
  /** Run on a click; the bar neither awaits it nor reads its result. */
  onClick?: () => unknown
  isHide?: boolean
  type?: 'divider' | 'theme'
  /** For "theme" rows; a function is evaluated at each drawing, so it can follow the theme live. */
  isCurrentTheme?: boolean | (() => boolean)
}
