/** Whether the review rail is folded away; one flag for every review page, kept in browser storage. */
import { localStore, type KeyValueStorage } from '$lib/shared/storage';

export const RAIL_COLLAPSED_KEY = 'lorvek:review-rail-collapsed';

export class ReviewRail {
  collapsed = $state(false);
  readonly #storage: () => KeyValueStorage | null;

  constructor(storage: () => KeyValueStorage | null = localStore) {
    this.#storage = storage;
    try {
      this.collapsed = this.#storage()?.getItem(RAIL_COLLAPSED_KEY) === '1';
    } catch {
      this.collapsed = false;
    }
  }

  set(collapsed: boolean): void {
    this.collapsed = collapsed;
    try {
      const s = this.#storage();
      if (collapsed) s?.setItem(RAIL_COLLAPSED_KEY, '1');
      else s?.removeItem(RAIL_COLLAPSED_KEY);
    } catch {
      // A storage that refuses only loses the choice for the next start.
    }
  }
}

export const ReviewRailStore = new ReviewRail();
