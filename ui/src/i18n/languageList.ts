// The languages of the pages, each with its text tree and the component library's locale.

import { dateEnUS, dateZhCN, enUS, zhCN, type NDateLocale, type NLocale } from 'naive-ui'
import type { Tray } from '../services/settings'
import { chinese, type LanguagePages } from './chinese'
import { english } from './english'

export interface Language {
  id: string
  name: string
  locale: NLocale
  dateLocale: NDateLocale
  pages: LanguagePages
}

/** The languages in list order; the first is the default and the fallback. */
export const languageList: readonly Language[] = [
  { id: 'chinese', name: '简体中文', locale: zhCN, dateLocale: dateZhCN, pages: chinese },
  { id: 'english', name: 'English', locale: enUS, dateLocale: dateEnUS, pages: english },
]

export const defaultLanguage = languageList[0]

export function findLanguage(id: unknown): Language | undefined {
  return languageList.find((language) => language.id === id)
}

/** The tray texts of a language; Chinese for an id that names none. */
export function trayTexts(languageId: string): Tray {
  return { ...(findLanguage(languageId) ?? defaultLanguage).pages.tray }
}
