import { describe, expect, it } from 'vitest'
import {
  BLACK_TEXT,
  blendOverWhite,
  contrastTextColor,
  FALLBACK_TEXT,
  hslToRgb,
  parseColor,
  relativeLuminance,
  WHITE_TEXT,
  withAlphaDigits,
} from './color'

describe('contrastTextColor', () => {
  it.each([
    ['#fff', BLACK_TEXT],
    ['#000', WHITE_TEXT],
    ['rgba(128, 128, 128, 1)', BLACK_TEXT],
    ['rgb(118, 118, 118)', BLACK_TEXT],
    ['rgb(117, 117, 117)', WHITE_TEXT],
    ['rgba(0, 0, 0, 0.5)', BLACK_TEXT],
    ['#00000000', BLACK_TEXT],
    [' #ABC ', BLACK_TEXT],
    ['#1e3a8a', WHITE_TEXT],
    ['hsl(60, 100%, 50%)', BLACK_TEXT],
    ['hsla(240, 100%, 25%, 1)', WHITE_TEXT],
    ['RGBA(219,112,147,1)', BLACK_TEXT],
  ])('%s gives %s', (color, text) => {
    expect(contrastTextColor(color)).toBe(text)
  })

  it.each([['red'], ['#12345'], ['rgb()'], ['rgb(a, b, c)'], [''], [null], [undefined], ['#gggggg']])(
    'falls back to the theme text colour for %j instead of throwing',
    (color) => {
      expect(contrastTextColor(color as any)).toBe(FALLBACK_TEXT)
    },
  )

  it('sits on the 0.179 threshold between 117 and 118 grey', () => {
    expect(relativeLuminance(118, 118, 118)).toBeCloseTo(0.181, 3)
    expect(relativeLuminance(117, 117, 117)).toBeCloseTo(0.178, 3)
    expect(relativeLuminance(128, 128, 128)).toBeCloseTo(0.216, 3)
  })
})

describe('parseColor', () => {
  it.each([
    [' #ABC ', { red: 170, green: 187, blue: 204, alpha: 1 }],
    ['#f0a8', { red: 255, green: 0, blue: 170, alpha: 136 / 255 }],
    ['#00000000', { red: 0, green: 0, blue: 0, alpha: 0 }],
    ['rgb(100%, 0%, 0%)', { red: 255, green: 0, blue: 0, alpha: 1 }],
    ['rgba(1.5, 2, 3, 0.25)', { red: 1.5, green: 2, blue: 3, alpha: 0.25 }],
    ['hsl(0, 100%, 50%)', { red: 255, green: 0, blue: 0, alpha: 1 }],
    ['hsl(120, 100%, 25%)', { red: 0, green: 128, blue: 0, alpha: 1 }],
    ['hsla(210, 50%, 40%, 0.5)', { red: 51, green: 102, blue: 153, alpha: 0.5 }],
    ['hsl(0, 0%, 50%)', { red: 128, green: 128, blue: 128, alpha: 1 }],
  ])('reads %s', (text, rgba) => {
    const parsed = parseColor(text)
    expect(parsed.red).toBeCloseTo(rgba.red, 9)
    expect(parsed.green).toBeCloseTo(rgba.green, 9)
    expect(parsed.blue).toBeCloseTo(rgba.blue, 9)
    expect(parsed.alpha).toBeCloseTo(rgba.alpha, 9)
  })

  it.each([
    ['red', 'Invalid color format: red'],
    ['  RED ', 'Invalid color format: red'],
    ['#12345', 'Invalid hex color length: 12345'],
    ['#1234567', 'Invalid hex color length: 1234567'],
    ['foo(1,2,3)', 'Invalid function format: foo(1,2,3)'],
  ])('refuses %j with %j', (text, message) => {
    expect(() => parseColor(text)).toThrow(message)
  })

  it('blends over white with halves rounded up', () => {
    expect(blendOverWhite(0, 0.5)).toBe(128)
    expect(blendOverWhite(200, 1)).toBe(200)
    expect(blendOverWhite(0, 0)).toBe(255)
    expect(hslToRgb(0, 0, 50)).toEqual([128, 128, 128])
  })
})

describe('withAlphaDigits', () => {
  it.each([
    ['rgba(51,51,51,1)', '80', 'rgba(51, 51, 51, 0.502)'],
    ['rgba(230,230,230,1)', '50', 'rgba(230, 230, 230, 0.314)'],
    ['rgba(90,90,90,0.5)', '20', 'rgba(90, 90, 90, 0.063)'],
    ['#333333', '80', 'rgba(51, 51, 51, 0.502)'],
    ['not a colour', '80', 'not a colour'],
  ])('%s with %s is %s', (color, digits, expected) => {
    expect(withAlphaDigits(color, digits)).toBe(expected)
  })
})
