/** The last outcomes of hotkey presses, for the overlay's toasts and anything else that shows them. */
import type { Outcome } from './actions';

export const FEED_LENGTH = 50;

export type FeedItem = Outcome & { id: number; at: number };

export class HotkeyFeed {
  items = $state<FeedItem[]>([]);
  /** Set by the overlay driver while the HUD shows presses itself. */
  overlayActive = $state(false);
  #next = 1;

  constructor(private now: () => number = () => Date.now()) {}

  get latest(): FeedItem | null {
    return this.items.length ? this.items[this.items.length - 1] : null;
  }

  push(outcome: Outcome): FeedItem {
    const item = { ...outcome, id: this.#next++, at: this.now() } as FeedItem;
    const next = [...this.items, item];
    this.items = next.length > FEED_LENGTH ? next.slice(next.length - FEED_LENGTH) : next;
    return item;
  }

  clear(): void {
    this.items = [];
  }

  setOverlayActive(flag: boolean): void {
    this.overlayActive = flag;
  }
}

export const hotkeyFeed = new HotkeyFeed();
