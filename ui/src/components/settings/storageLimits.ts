// The four storage limits with the bounds of their inputs.

export const storageLimits = [
  { key: 'maxHistoryItems', hint: 'maxHistoryItemsHint', min: 10, max: 10000 },
  { key: 'maxStorageSize', hint: 'maxStorageSizeHint', min: 100, max: 10000 },
  { key: 'dataRetentionDays', hint: 'dataRetentionDaysHint', min: -1, max: 365 },
  { key: 'maxItemSize', hint: 'maxItemSizeHint', min: 1, max: 200 },
] as const

export type StorageLimitKey = (typeof storageLimits)[number]['key']
