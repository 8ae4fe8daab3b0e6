// The page's readiness marker, kept by the readiness store (stores/readiness.ts).

import { useReadinessStore } from '../stores/readiness'

/** A view delays the marker until its subscriptions are in place; answers the release (once). */
export function holdReadiness(): () => void {
  return useReadinessStore().hold()
}

/** The frame has started; the marker follows when no view holds it any more. */
export function frameReady(): void {
  useReadinessStore().frameReady()
}
