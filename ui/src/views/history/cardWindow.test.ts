import { describe, expect, it } from 'vitest'
import { cardSpan, createCardHeights } from './cardWindow'

describe('cardSpan', () => {
  // Ten cards of 100 px but the fourth of 250 px: card i starts at 100 i, or 100 i + 150 from the fifth on.
  const heights = [100, 100, 100, 250, 100, 100, 100, 100, 100, 100]
  const heightOf = (i: number) => heights[i]

  it.each([
    { name: 'at the top', top: 0, view: 200, overscan: 0, start: 0, end: 2 },
    { name: 'a card cut at the top of the view', top: 150, view: 100, overscan: 0, start: 1, end: 3 },
    { name: 'the tall card filling the view', top: 350, view: 200, overscan: 0, start: 3, end: 4 },
    { name: 'widened on either side', top: 400, view: 100, overscan: 150, start: 2, end: 5 },
    { name: 'at the bottom', top: 950, view: 200, overscan: 0, start: 8, end: 10 },
    { name: 'scrolled past the end', top: 5000, view: 200, overscan: 0, start: 10, end: 10 },
    { name: 'a view taller than the list', top: 0, view: 5000, overscan: 800, start: 0, end: 10 },
  ])('$name: cards $start to $end', ({ top, view, overscan, start, end }) => {
    const span = cardSpan(heights.length, heightOf, top, view, overscan)
    expect(span).toEqual({
      start,
      end,
      before: heights.slice(0, start).reduce((a, b) => a + b, 0),
      after: heights.slice(end).reduce((a, b) => a + b, 0),
    })
  })

  it('mounts nothing of an empty list', () => {
    expect(cardSpan(0, () => 100, 0, 500)).toEqual({ start: 0, end: 0, before: 0, after: 0 })
  })
})

describe('createCardHeights', () => {
  it('counts a card not drawn yet as the mean of those drawn, or the estimate before any', () => {
    const heights = createCardHeights(108)
    expect(heights.heightOf(1)).toBe(108)
    expect(heights.measured(1, 100)).toBe(true)
    expect(heights.measured(2, 140)).toBe(true)
    expect(heights.measured(2, 140)).toBe(false)
    expect(heights.heightOf(1)).toBe(100)
    expect(heights.heightOf(9)).toBe(120)
    expect(heights.measured(3, 0)).toBe(false) // a card not laid out (hidden) tells nothing
    expect(heights.heightOf(3)).toBe(120)
    heights.keepOnly(new Set([2]))
    expect(heights.heightOf(1)).toBe(140)
    expect(heights.heightOf(9)).toBe(140)
  })
})
