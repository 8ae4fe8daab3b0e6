import { listen } from '../platform/bridge'

/**
 * Follows the switches other windows broadcast as `event` (the chosen id as
 * payload): an id this window already shows, or one it does not know,
 * changes nothing.
 */
export async function followSwitches<T>(
  event: string,
  currentId: () => string,
  find: (id: unknown) => T | undefined,
  show: (choice: T) => void,
): Promise<void> {
  await listen<string>(event, ({ payload }) => {
    if (payload === currentId()) return
    const choice = find(payload)
    if (choice) show(choice)
  })
}
