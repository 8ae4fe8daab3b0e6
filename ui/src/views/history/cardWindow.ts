// Which cards of the history list are mounted: those within reach of the
// visible part of the scroll area. The rest are two spacers of their summed
// heights, so a list of thousands costs what the few cards near the view cost.

/** How far beyond the visible part cards stay mounted, above and below: a turn
 * of the wheel or a page appended finds its cards drawn already. */
export const CARD_OVERSCAN_PX = 800

/** The height of a card not drawn yet: a card without tags, its 6 px gap included. */
export const CARD_HEIGHT_ESTIMATE = 108

export interface CardSpan {
  /** The first card mounted. */
  start: number
  /** One past the last card mounted. */
  end: number
  /** The height of the cards before `start`. */
  before: number
  /** The height of the cards from `end` on. */
  after: number
}

/**
 * The cards to mount for a view `viewportHeight` high scrolled `scrollTop`
 * into the list: every card that overlaps the view widened by `overscan` on
 * either side. `heightOf(i)` is the height of card i as drawn, or as estimated.
 */
export function cardSpan(
  count: number,
  heightOf: (index: number) => number,
  scrollTop: number,
  viewportHeight: number,
  overscan = CARD_OVERSCAN_PX,
): CardSpan {
  const from = Math.max(0, scrollTop - overscan)
  const to = Math.max(from, scrollTop + viewportHeight + overscan)
  let offset = 0
  let start = 0
  while (start < count && offset + heightOf(start) <= from) offset += heightOf(start++)
  const before = offset
  let end = start
  while (end < count && offset < to) offset += heightOf(end++)
  let after = 0
  for (let i = end; i < count; i++) after += heightOf(i)
  return { start, end, before, after }
}

/**
 * The measured heights of cards by entry id. A card not measured yet counts
 * as the mean of those measured, so a list whose cards all carry tags does not
 * jump as it is drawn.
 */
export function createCardHeights(estimate = CARD_HEIGHT_ESTIMATE) {
  const heights = new Map<number, number>()
  let sum = 0

  function heightOf(id: number): number {
    return heights.get(id) ?? (heights.size > 0 ? sum / heights.size : estimate)
  }

  /** Stores a card's height as drawn; answers whether it changed. */
  function measured(id: number, height: number): boolean {
    if (!(height > 0)) return false
    const before = heights.get(id)
    if (before === height) return false
    sum += height - (before ?? 0)
    heights.set(id, height)
    return true
  }

  /** Forgets the cards no longer listed. */
  function keepOnly(ids: ReadonlySet<number>): void {
    for (const [id, height] of heights) {
      if (ids.has(id)) continue
      sum -= height
      heights.delete(id)
    }
  }

  return { heightOf, measured, keepOnly }
}

export type CardHeights = ReturnType<typeof createCardHeights>
