// Colour texts of tags and themes: parsing, and the text colour that reads
// best on a tag's own colour.

export interface Rgba {
  red: number
  green: number
  blue: number
  alpha: number
}

export const BLACK_TEXT = 'rgba(0, 0, 0, 1)'
export const WHITE_TEXT = 'rgba(255, 255, 255, 1)'
/** For a colour that cannot be read: the theme's own text colour, readable on its background. */
export const FALLBACK_TEXT = 'var(--theme-text)'

export function parseHexColor(text: string): Rgba {
  let digits = text.startsWith('#') ? text.slice(1) : text
  if (digits.length === 3 || digits.length === 4) {
    digits = [...digits].map((d) => d + d).join('')
  }
  if (digits.length !== 6 && digits.length !== 8) throw new Error('Invalid hex color length: ' + digits)
  if (!/^[0-9a-f]+$/i.test(digits)) throw new Error('Invalid hex color: ' + digits)
  const pair = (i: number) => parseInt(digits.slice(i * 2, i * 2 + 2), 16)
  return { red: pair(0), green: pair(1), blue: pair(2), alpha: digits.length === 8 ? pair(3) / 255 : 1 }
}

export function hslToRgb(hue: number, saturation: number, lightness: number): [number, number, number] {
  const h = hue / 360
  const s = saturation / 100
  const l = lightness / 100
  if (s === 0) {
    const v = Math.round(l * 255)
    return [v, v, v]
  }
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s
  const p = 2 * l - q
  const channel = (t: number) => {
    if (t < 0) t += 1
    if (t > 1) t -= 1
    let v: number
    if (t < 1 / 6) v = p + (q - p) * 6 * t
    else if (t < 1 / 2) v = q
    else if (t < 2 / 3) v = p + (q - p) * (2 / 3 - t) * 6
    else v = p
    return Math.round(v * 255)
  }
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)]
}

export function parseColorFunction(text: string): Rgba {
  const match = /(rgba|rgb|hsla|hsl)\((.+?)\)/.exec(text)
  if (!match) throw new Error('Invalid function format: ' + text)
  const [, name, argumentText] = match
  const values = argumentText.split(',').map((part) => parseFloat(part.trim().replace('%', '')))
  if (values.length < 3 || values.some((v) => Number.isNaN(v))) throw new Error('Invalid function format: ' + text)
  const alpha = values.length === 4 ? values.pop()! : 1
  if (name.startsWith('rgb')) {
    const scale = argumentText.includes('%') ? 2.55 : 1
    return { red: values[0] * scale, green: values[1] * scale, blue: values[2] * scale, alpha }
  }
  const [red, green, blue] = hslToRgb(values[0], values[1], values[2])
  return { red, green, blue, alpha }
}

export function parseColor(text: string): Rgba {
  const normalised = text.trim().toLowerCase()
  if (normalised.startsWith('#')) return parseHexColor(normalised)
  if (normalised.includes('(')) return parseColorFunction(normalised)
  throw new Error('Invalid color format: ' + normalised)
}

export function blendOverWhite(channel: number, alpha: number): number {
  return Math.round(channel * alpha + 255 * (1 - alpha))
}

export function relativeLuminance(red: number, green: number, blue: number): number {
  const linear = (channel: number) => {
    const c = channel / 255
    return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
  }
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue)
}

/**
 * Black or white, whichever reads better on the colour. Tags may hold no
 * colour or one we cannot read, and views call this while drawing: such a
 * colour gets the theme's text colour instead of an exception.
 */
export function contrastTextColor(color: string | null | undefined): string {
  let parsed: Rgba
  try {
    if (typeof color !== 'string') return FALLBACK_TEXT
    parsed = parseColor(color)
  } catch {
    return FALLBACK_TEXT
  }
  const { red, green, blue, alpha } = parsed
  const luminance = relativeLuminance(
    blendOverWhite(red, alpha),
    blendOverWhite(green, alpha),
    blendOverWhite(blue, alpha),
  )
  if (Number.isNaN(luminance)) return FALLBACK_TEXT
  return luminance > 0.179 ? BLACK_TEXT : WHITE_TEXT
}

/**
 * The colour with its alpha scaled by two hex digits ("80" is about half),
 * as a valid CSS colour; the colour unchanged when it cannot be read.
 */
export function withAlphaDigits(color: string, digits: string): string {
  try {
    const { red, green, blue, alpha } = parseColor(color)
    const scaled = Math.round(alpha * (parseInt(digits, 16) / 255) * 1000) / 1000
    return `rgba(${red}, ${green}, ${blue}, ${scaled})`
  } catch {
    return color
  }
}
