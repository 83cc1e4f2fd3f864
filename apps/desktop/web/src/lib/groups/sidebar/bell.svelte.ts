/** The bell's state: the unread count (polled while the panel is closed), the panel's list and the
 * read marks, which change at once and are sent afterwards. */
import { notificationTarget, readNotificationPage, type AppNotification, type NotificationTarget } from './notifications';

export const POLL_MS = 120_000;
export const LOAD_FAILED_TEXT = 'Failed to load notifications';

export interface BellDeps {
  list(opts: { limit: number }): Promise<unknown>;
  markRead(id: AppNotification['id']): Promise<unknown>;
  markAllRead(): Promise<unknown>;
  now?(): number;
  open(target: NonNullable<NotificationTarget>): void;
}

export class BellModel {
  unread = $state(0);
  open = $state(false);
  items = $state<AppNotification[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  #timer: ReturnType<typeof setInterval> | null = null;
  #listGeneration = 0;
  readonly #deps: BellDeps;

  constructor(deps: BellDeps) {
    this.#deps = deps;
  }

  #now(): string {
    return new Date(this.#deps.now?.() ?? Date.now()).toISOString();
  }

  async refreshCount(): Promise<void> {
    try {
      this.unread = readNotificationPage(await this.#deps.list({ limit: 1 })).unread;
    } catch {
      // The badge keeps what it showed.
    }
  }

  /** Counts now and every two minutes while the panel is closed; returns the teardown. */
  start(): () => void {
    void this.refreshCount();
    this.#timer = setInterval(() => {
      if (!this.open) void this.refreshCount();
    }, POLL_MS);
    return () => {
      if (this.#timer) clearInterval(this.#timer);
      this.#timer = null;
    };
  }

  toggle(): void {
    if (this.open) this.close();
    else void this.#openPanel();
  }

  close(): void {
    this.open = false;
  }

  async #openPanel(): Promise<void> {
    this.open = true;
    const gen = ++this.#listGeneration;
    this.loading = true;
    this.error = null;
    try {
      const page = readNotificationPage(await this.#deps.list({ limit: 20 }));
      if (gen !== this.#listGeneration) return;
      this.items = page.items;
      this.unread = page.unread;
    } catch (e) {
      if (gen !== this.#listGeneration) return;
      this.error = e instanceof Error && e.message ? e.message : LOAD_FAILED_TEXT;
    } finally {
      if (gen === this.#listGeneration) this.loading = false;
    }
  }

  choose(n: AppNotification): void {
    if (!n.read_at) {
      const at = this.#now();
      this.items = this.items.map((x) => (x.id === n.id ? { ...x, read_at: at } : x));
      this.unread = Math.max(0, this.unread - 1);
      this.#deps.markRead(n.id).catch(() => undefined);
    }
    const target = notificationTarget(n);
    if (target) {
      this.close();
      this.#deps.open(target);
    }
  }

  async markAll(): Promise<void> {
    const before = this.unread;
    const at = this.#now();
    this.unread = 0;
    this.items = this.items.map((x) => (x.read_at ? x : { ...x, read_at: at }));
    try {
      await this.#deps.markAllRead();
    } catch {
      this.unread = before;
    }
  }
}
