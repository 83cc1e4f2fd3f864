/** Helpers for local-mode tests: a profile's two storage areas and a storage wrapper that delays
 * or fails operations on purpose. */
import { IDBFactory } from 'fake-indexeddb';
import type { RouteContext } from './clock';
import { seed_database, SEED_GROUP_ID, type LocalDatabase } from './database';
import { LocalModeError } from './errors';
import { load, plain_database, tracked_view } from './record_store';
import { route } from './router';
import {
  DB_KEY,
  MemoryStorage,
  PAGED_KEY_PREFIX,
  SplitStorage,
  list_keys,
  read_items,
  write_items,
  type ItemChanges,
  type ItemGuard,
  type LocalModeStorage
} from './storage';

/** Keys that hold the database itself: the single text of earlier versions and the paged rows. */
export const is_database_key = (key: string) => key === DB_KEY || key.startsWith(PAGED_KEY_PREFIX);

/** The database as stored, read straight from the rows, past any adapter's in-memory copy. */
export async function stored_database(storage: LocalModeStorage): Promise<LocalDatabase> {
  const loaded = await load(storage, null, 0);
  if (loaded === 'absent') throw new Error('No paged database is stored.');
  return plain_database(loaded);
}

/** Every stored text of the database (the single text and the paged rows), to compare before and after. */
export async function stored_rows(storage: LocalModeStorage): Promise<Record<string, string | null>> {
  const keys = [DB_KEY, ...(await list_keys(storage, PAGED_KEY_PREFIX))];
  const texts = await read_items(storage, keys);
  return Object.fromEntries(keys.map((k, i) => [k, texts[i] ?? null]));
}

/** A profile: one IndexedDB factory and one browser-storage area, which survive a "reload"
 * (a new storage object and a new adapter over the same two). */
export class TestProfile {
  readonly idb = new IDBFactory();
  readonly web = new MemoryStorage();
  storage(): SplitStorage {
    return new SplitStorage(this.idb, this.web);
  }
}

/** Wraps a storage; `delays` gives each call's wait in ms, `failWrite` can refuse a write. */
export class WrappedStorage implements LocalModeStorage {
  failWrite: ((key: string) => unknown) | null = null;
  constructor(
    readonly inner: LocalModeStorage,
    readonly delay: () => number = () => 0
  ) {}
  private wait(): Promise<void> {
    const ms = this.delay();
    return ms > 0 ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve();
  }
  async getItem(key: string): Promise<string | null> {
    await this.wait();
    return this.inner.getItem(key);
  }
  async setItem(key: string, value: string): Promise<void> {
    await this.wait();
    const refusal = this.failWrite?.(key);
    if (refusal !== undefined) throw refusal;
    await this.inner.setItem(key, value);
  }
  async removeItem(key: string): Promise<void> {
    await this.wait();
    await this.inner.removeItem(key);
  }
  asideKeys(): Promise<string[]> | string[] {
    return this.inner.asideKeys?.() ?? [];
  }
  async getItems(keys: string[]): Promise<(string | null)[]> {
    await this.wait();
    return read_items(this.inner, keys);
  }
  async writeItems(changes: ItemChanges, guard?: ItemGuard): Promise<boolean> {
    await this.wait();
    for (const [key] of changes.set) {
      const refusal = this.failWrite?.(key);
      if (refusal !== undefined) throw refusal;
    }
    return write_items(this.inner, changes, guard);
  }
  listKeys(prefix: string): Promise<string[]> {
    return list_keys(this.inner, prefix);
  }
}

export function fixed_context(start = Date.parse('2026-03-14T19:30:00.000Z')): RouteContext & { advance(ms: number): void } {
  let now = start;
  let n = 0;
  return {
    now: () => now,
    newId: (prefix) => `${prefix}-${++n}`,
    advance(ms: number) {
      now += ms;
    }
  };
}

/** A seeded database with a fixed clock and numbered ids, and shorthands for calling routes on it. */
export function routed(start?: number) {
  const ctx = fixed_context(start);
  // Handlers run on the tracked views they get in the program, not on plain objects.
  const db = tracked_view(seed_database(ctx.now()));
  const result = (method: string, path: string, body?: unknown) => route(db, method, path, body, ctx);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const call = (method: string, path: string, body?: unknown): any => result(method, path, body).value;
  return { ctx, db, result, call, session: db.sessions[0].id, group: SEED_GROUP_ID };
}

/** The status and message of the LocalModeError that `fn` raises; fails the test when it raises none. */
export function refusal(fn: () => unknown): { status: number; message: string } {
  try {
    fn();
  } catch (err) {
    if (!(err instanceof LocalModeError)) throw err;
    return { status: err.status, message: err.message };
  }
  throw new Error('expected a refusal');
}

/** What a promise was rejected with; throws when it resolves. */
export async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error('expected a rejection');
}
