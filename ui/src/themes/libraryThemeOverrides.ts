// The component library's theme variables, derived from the current theme's colours.

import type { GlobalThemeOverrides } from 'naive-ui'
import { withAlphaDigits } from '../utils/color'
import type { ThemeColors } from './themeList'

const SELECT_MENU_SHADOW =
  '0 3px 6px -4px rgba(0, 0, 0, .12), 0 6px 16px 0 rgba(0, 0, 0, .08), 0 9px 28px 8px rgba(0, 0, 0, .05)'

export function libraryThemeOverrides(c: ThemeColors): GlobalThemeOverrides {
  // Translucent variants: the theme colours are rgba texts, so the alpha is
  // scaled rather than two hex digits appended (which no browser reads).
  const text80 = withAlphaDigits(c.text, '80')
  const text50 = withAlphaDigits(c.text, '50')
  const text40 = withAlphaDigits(c.text, '40')
  const card80 = withAlphaDigits(c.cardBackground, '80')
  const primary20 = withAlphaDigits(c.primary, '20')
  const primary10 = withAlphaDigits(c.primary, '10')

  return {
    common: {
      primaryColor: c.primary,
      primaryColorHover: c.primary,
      primaryColorPressed: c.primary,
    },
    Button: {
      textColor: c.text,
      textColorDisabled: text80,
    },
    Input: {
      color: c.cardBackground,
      colorFocus: c.cardBackground,
      colorDisabled: c.cardBackground,
      colorHover: c.primary,
      borderHover: c.primary,
      borderFocus: c.primary,
      borderDisabled: c.border,
      textColor: c.text,
      textColorDisabled: text80,
      placeholderColor: text80,
      placeholderColorDisabled: text50,
    },
    Tag: {
      colorBordered: c.tagColor,
      textColor: c.tagTextColor,
      border: '0px solid ' + c.primary,
      fontWeightStrong: 400 as unknown as string,
    },
    Select: {
      color: c.cardBackground,
      colorActive: c.cardBackground,
      menuColor: c.cardBackground,
      optionColor: c.cardBackground,
      optionColorPressed: c.cardBackground,
      textColor: c.text,
      optionTextColor: c.text,
      border: c.border,
      borderDisabled: c.border,
      borderHover: c.primary,
      borderActive: c.primary,
      borderFocus: c.primary,
      optionTextColorPressed: c.primary,
      optionTextColorActive: c.primary,
      optionTextColorHover: c.primary,
      loadingColor: c.primary,
      menuBoxShadow: SELECT_MENU_SHADOW,
      menuBoxShadowPopoverInner: SELECT_MENU_SHADOW,
      menuDividerColor: c.divider,
      menuHeight: '200px',
      menuBorderRadius: '4px',
      optionHeight: '36px',
      optionFontSize: '14px',
      optionOpacityDisabled: '0.6',
      colorDisabled: card80,
      textColorDisabled: text80,
      placeholderColor: text80,
      placeholderColorDisabled: text50,
      boxShadowFocus: '0 0 0 2px ' + primary20,
      optionColorActive: primary20,
      optionColorHover: primary10,
      optionTextColorDisabled: text40,
      peers: {
        InternalSelection: {
          textColor: c.text,
          color: c.cardBackground,
          colorActive: c.cardBackground,
          borderHover: c.primary,
          borderActive: c.primary,
          borderFocus: c.primary,
          caretColor: c.primary,
          borderDisabled: c.border,
          textColorDisabled: text80,
          colorDisabled: card80,
          placeholderColor: text80,
          placeholderColorDisabled: text50,
          boxShadowFocus: '0 0 0 2px ' + primary20,
        },
        InternalSelectMenu: {
          color: c.background,
          optionTextColor: c.text,
          optionTextColorActive: c.text,
          optionOpacityDisabled: '0.6',
          optionColorPending: c.hoverBackground,
          optionColorActive: c.secondary,
          optionColorActivePending: c.secondary,
        },
      },
    } as GlobalThemeOverrides['Select'],
    Menu: {
      color: c.menuItemBackground,
      itemColorHover: c.menuItemHover,
      itemTextColor: c.menuItemTextColor,
      itemTextColorActive: c.menuItemTextActive,
      itemTextColorHover: c.menuItemTextHover,
    },
    Switch: {
      railColor: c.switchRailColor,
      railColorActive: c.switchRailColorActive,
      buttonColor: c.switchButtonColor,
    },
    Dialog: {
      titleTextColor: c.dialogTitleTextColor,
      textColor: c.dialogTextColor,
      color: c.dialogColor,
      iconColor: c.dialogIconColor,
      closeIconColor: c.dialogCloseIconColor,
      closeIconColorHover: c.dialogCloseIconColorHover,
      closeColorHover: c.dialogCloseColorHover,
    },
    Empty: {
      textColor: c.textHint,
      iconColor: c.textHint,
    },
    Scrollbar: {
      color: c.scrollBarColor,
      colorHover: c.scrollBarColorHover,
    },
  }
}
