import { toRaw } from 'vue'

/**
 * The refs a setup store was built from, as `T` names them. The store hands
 * out their unwrapped values, and storeToRefs makes new refs at every call,
 * which a watch does not take for the shallow refs they stand for (it would
 * miss an array changed in place). Typed by the caller: pick only refs.
 */
export function setupRefs<T>(store: object): T {
  return toRaw(store) as T
}
