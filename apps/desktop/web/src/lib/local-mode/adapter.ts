/** `LocalAdapter`: answers every service call from the local database. It alone touches storage.
 * The database is kept as pages (record_store); each request checks the stored stamp (or finds it
 * checked since it was asked), runs its handler on the in-memory copy and, when something changed, stores the changed pages in one
 * transaction. */
import { local_now, system_context, type RouteContext } from './clock';
import { normalize_database, seed_database, UnreadableDatabaseError, type LocalDatabase, type LocalRecord, type LocalUser } from './database';
import { LocalModeError, STORAGE_FULL_TEXT } from './errors';
import { check_video_link, register_local_video, type LocalVideoLink } from './povs';
import {
  STAMP_KEY,
  all_rows,
  apply,
  begin,
  end,
  load,
  plain_database,
  plan,
  read_back,
  rollback,
  sweep,
  whole_store,
  type PagedCache
} from './record_store';
import { route as route_request } from './router';
import type { RouteResult } from './routing';
import {
  ASIDE_KEY_PREFIX,
  DB_KEY,
  PAGED_KEY_PREFIX,
  default_local_storage,
  list_keys,
  read_items,
  write_items,
  type ItemGuard,
  type LocalModeStorage
} from './storage';

export interface KeptAsideNotice {
  /** Where the unusable text now lives, in the same store as the database. */
  key: string;
  reason: string;
}

export interface LocalAdapterOptions {
  context?: RouteContext;
  /** Called once for each stored database that could not be used and was set aside. */
  onKeptAside?: (notice: KeptAsideNotice) => void;
}

export const KEPT_ASIDE_TITLE = 'Local data could not be read';
export const KEPT_ASIDE_BODY =
  'Lorvek started a fresh local database. The unreadable one was kept aside on this computer, not deleted.';
export const MOVE_FAILED_TEXT =
  'Local data could not be moved into the new storage layout; it was left as it was. Try again after a restart.';

// The in-memory copy of each storage's database, shared by every adapter over that storage.
const copies = new WeakMap<object, PagedCache>();

// One queue per storage: every read-modify-write runs after the previous one has finished, so two
// overlapping changes can never write over each other, even through two adapters.
const queues = new WeakMap<object, Promise<void>>();

// Requests are numbered as they are made, per storage. `confirmed` holds the number of requests
// made before the stored stamp was last seen to match the copy (by a read or by a guarded write):
// the copy answers those without reading the stamp again, since it was the stored state at a moment
// after they were made. A screen's burst of requests so shares one check instead of one round trip
// each, and each round trip waits for a free turn of a busy page.
const issued = new WeakMap<object, number>();
const confirmed = new WeakMap<object, number>();

function issue(storage: LocalModeStorage): number {
  const n = (issued.get(storage) ?? 0) + 1;
  issued.set(storage, n);
  return n;
}

function enqueue<T>(storage: LocalModeStorage, task: () => Promise<T>): Promise<T> {
  const previous = queues.get(storage) ?? Promise.resolve();
  const run = previous.then(task);
  queues.set(
    storage,
    run.then(
      () => undefined,
      () => undefined
    )
  );
  return run;
}

function is_storage_full(err: unknown): boolean {
  if (err instanceof RangeError) return true;
  const name = (err as { name?: unknown } | null)?.name;
  return name === 'QuotaExceededError' || name === 'NS_ERROR_DOM_QUOTA_REACHED';
}

function as_error(err: unknown): Error {
  return err instanceof Error ? err : new Error(String(err));
}

function deep_copy<T>(value: T): T {
  if (value === undefined) return value;
  return JSON.parse(JSON.stringify(value)) as T;
}

export class LocalAdapter {
  readonly storage: LocalModeStorage;
  private readonly context: RouteContext;
  private readonly onKeptAside?: (notice: KeptAsideNotice) => void;

  constructor(storage: LocalModeStorage = default_local_storage(), options: LocalAdapterOptions = {}) {
    this.storage = storage;
    this.context = options.context ?? system_context();
    this.onKeptAside = options.onKeptAside;
  }

  request(method: string, path: string, body?: unknown): Promise<unknown> {
    const upper = String(method).toUpperCase();
    const ticket = issue(this.storage);
    return enqueue(this.storage, () => this.cycle((db) => this.route(db, upper, path, body), ticket));
  }

  /** Files a file on this machine as a POV. A link that is plainly bad fails before anything is read. */
  registerLocalVideo(link: LocalVideoLink): Promise<{ video: LocalRecord; pull: LocalRecord | null }> {
    try {
      check_video_link(link);
    } catch (err) {
      return Promise.reject(err);
    }
    const ticket = issue(this.storage);
    return enqueue(this.storage, async () => {
      const reply = await this.cycle((db) => ({ value: register_local_video(db, link, this.context), mutated: true }), ticket);
      return reply as { video: LocalRecord; pull: LocalRecord | null };
    });
  }

  /** The whole database as a plain object of its own. */
  readDb(): Promise<LocalDatabase> {
    const ticket = issue(this.storage);
    return enqueue(this.storage, async () => plain_database(await this.current(ticket)));
  }

  /** The local user, reading (and on first use seeding or moving) the database as `readDb` does. */
  readUser(): Promise<LocalUser> {
    const ticket = issue(this.storage);
    return enqueue(this.storage, async () => deep_copy((await this.current(ticket)).head.user) as LocalUser);
  }

  writeDb(db: LocalDatabase): Promise<void> {
    return enqueue(this.storage, () => this.replaceWhole(db));
  }

  /** Replaces whatever is stored with a fresh seed made at `at` (ms, a Date or an instant text). */
  reset(at: number | string | Date = this.context.now()): Promise<LocalDatabase> {
    const ms = typeof at === 'number' ? at : new Date(at).getTime();
    if (!Number.isFinite(ms)) return Promise.reject(new Error(`Not an instant: ${String(at)}`));
    return enqueue(this.storage, async () => {
      const db = seed_database(ms);
      await this.replaceWhole(db);
      return db;
    });
  }

  route(db: LocalDatabase, method: string, path: string, body?: unknown): RouteResult {
    return route_request(db, method, path, body, this.context);
  }

  /** One request on the copy: run, then store what changed, or put the copy back as it was. When
   * another window stored a change after the copy was checked, the request runs again on its state. */
  private async cycle(handle: (db: LocalDatabase) => RouteResult, ticket: number): Promise<unknown> {
    for (let attempt = 0; attempt < 20; attempt++) {
      // After a refused write the copy is known to be behind: read the stamp whatever the ticket.
      const copy = await this.current(attempt === 0 ? ticket : Infinity);
      const { db, tracker } = begin(copy);
      let result: RouteResult;
      let reply: unknown;
      try {
        result = handle(db);
        reply = deep_copy(result.value);
      } catch (err) {
        end();
        rollback(tracker);
        throw err;
      }
      end();
      if (!result.mutated) {
        rollback(tracker);
        return reply;
      }
      let commit: ReturnType<typeof plan>;
      let stored: boolean;
      // The guard is checked inside the write, so a stored commit confirms the copy for every
      // request made before the write began.
      const writing = issued.get(this.storage) ?? 0;
      try {
        commit = plan(tracker);
        stored = commit === null || (await write_items(this.storage, commit.changes, commit.guard));
      } catch (err) {
        rollback(tracker);
        throw storage_error(err);
      }
      if (!stored) {
        rollback(tracker);
        confirmed.delete(this.storage);
        continue;
      }
      if (commit) {
        apply(copy, commit);
        if (copies.get(this.storage) === copy) confirmed.set(this.storage, Math.max(confirmed.get(this.storage) ?? 0, writing));
      } else rollback(tracker);
      return reply;
    }
    throw new Error('Local storage kept changing while it was written.');
  }

  /** The copy, checked against the stored stamp unless a check since request `ticket` was made
   * already matched it; opens, seeds or moves the database on first use. */
  private async current(ticket: number): Promise<PagedCache> {
    let copy = copies.get(this.storage) ?? null;
    if (copy !== null && ticket <= (confirmed.get(this.storage) ?? 0)) return copy;
    for (let attempt = 0; attempt < 10; attempt++) {
      let loaded: PagedCache | 'absent';
      const checking = issued.get(this.storage) ?? 0;
      try {
        loaded = await load(this.storage, copy, this.context.now());
      } catch (err) {
        if (!(err instanceof UnreadableDatabaseError)) throw err;
        copies.delete(this.storage);
        confirmed.delete(this.storage);
        copy = null;
        await this.setStoreAside(err.message);
        continue;
      }
      if (loaded === 'absent') {
        copies.delete(this.storage);
        confirmed.delete(this.storage);
        copy = null;
        await this.openFromSingleText();
        continue;
      }
      if (copy === null) {
        // First sight of this store in this page: clear rows a move that never finished left behind.
        await sweep(this.storage, loaded).catch(() => undefined);
      }
      copies.set(this.storage, loaded);
      confirmed.set(this.storage, checking);
      return loaded;
    }
    throw new Error('Local storage could not be opened.');
  }

  /** No paged store yet: seed one, or move the single text of earlier versions into one. */
  private async openFromSingleText(): Promise<void> {
    const text = await this.storage.getItem(DB_KEY);
    const absent: ItemGuard = { key: STAMP_KEY, value: null };
    if (text === null || text === undefined || text === '') {
      const { rows, stamp } = whole_store(seed_database(this.context.now()) as unknown as Record<string, unknown>);
      await this.write([...rows, [STAMP_KEY, stamp]], [], absent);
      return;
    }
    let reason: string;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (parsed === undefined) {
      reason = 'not JSON';
    } else if ((parsed as { version?: unknown } | null)?.version !== 1) {
      reason = `format version ${JSON.stringify((parsed as { version?: unknown } | null)?.version ?? null)}`;
    } else {
      try {
        const db = normalize_database(parsed, this.context.now());
        await this.moveSingleText(db);
        return;
      } catch (err) {
        if (!(err instanceof UnreadableDatabaseError)) throw err;
        reason = err.message;
      }
    }
    const key = await this.keepAside(text);
    const { rows, stamp } = whole_store(seed_database(this.context.now()) as unknown as Record<string, unknown>);
    if (await this.write([...rows, [STAMP_KEY, stamp]], [DB_KEY], absent)) this.onKeptAside?.({ key, reason });
  }

  /** Writes the pages of `db` without a stamp, reads them back whole, and only then makes them the
   * database and lets the single text go, in one write. */
  private async moveSingleText(db: LocalDatabase): Promise<void> {
    const absent: ItemGuard = { key: STAMP_KEY, value: null };
    const whole = db as unknown as Record<string, unknown>;
    const { rows, stamp, manifest } = whole_store(whole);
    const staged = rows.map(([k]) => k);
    const dropStaged = () => write_items(this.storage, { set: [], remove: staged }).catch(() => false);
    if (!(await this.write(rows, [], absent))) return;
    const back = await read_back(this.storage, rows, manifest).catch(() => null);
    if (back === null || JSON.stringify(back) !== JSON.stringify(whole)) {
      await dropStaged();
      throw new Error(MOVE_FAILED_TEXT);
    }
    if (!(await this.write([[STAMP_KEY, stamp]], [DB_KEY], absent))) await dropStaged();
  }

  /** A paged store that does not read is copied whole under an aside key, in the same write that
   * replaces it by a fresh seed. */
  private async setStoreAside(reason: string): Promise<void> {
    const [stamp] = await read_items(this.storage, [STAMP_KEY]);
    const rows = await all_rows(this.storage);
    const key = await this.freeAsideKey();
    const { rows: seed, stamp: next } = whole_store(seed_database(this.context.now()) as unknown as Record<string, unknown>);
    const text = JSON.stringify({ paged: Object.fromEntries(rows) });
    const gone = rows.map(([k]) => k).filter((k) => k !== STAMP_KEY);
    if (await this.write([[key, text], ...seed, [STAMP_KEY, next]], gone, { key: STAMP_KEY, value: stamp ?? null })) {
      this.onKeptAside?.({ key, reason });
    }
  }

  private async replaceWhole(db: LocalDatabase): Promise<void> {
    let whole: Record<string, unknown>;
    try {
      whole = JSON.parse(JSON.stringify(db));
    } catch (err) {
      throw storage_error(err);
    }
    for (let attempt = 0; attempt < 20; attempt++) {
      const [stamp] = await read_items(this.storage, [STAMP_KEY]);
      const old = (await list_keys(this.storage, PAGED_KEY_PREFIX)).filter((k) => k !== STAMP_KEY);
      const { rows, stamp: next } = whole_store(whole);
      if (await this.write([...rows, [STAMP_KEY, next]], [...old, DB_KEY], { key: STAMP_KEY, value: stamp ?? null })) {
        copies.delete(this.storage);
        confirmed.delete(this.storage);
        return;
      }
    }
    throw new Error('Local storage kept changing while it was written.');
  }

  private async write(set: [string, string][], remove: string[], guard: ItemGuard): Promise<boolean> {
    try {
      return await write_items(this.storage, { set, remove }, guard);
    } catch (err) {
      throw storage_error(err);
    }
  }

  private async freeAsideKey(): Promise<string> {
    const stamp = local_now(this.context.now());
    let key = `${ASIDE_KEY_PREFIX}${stamp}`;
    for (let n = 2; n < 100 && (await this.storage.getItem(key)) !== null; n++) key = `${ASIDE_KEY_PREFIX}${stamp}-${n}`;
    return key;
  }

  /** Copies an unusable database text to a key of its own before anything may replace it. */
  private async keepAside(text: string): Promise<string> {
    const key = await this.freeAsideKey();
    try {
      await this.storage.setItem(key, text);
    } catch (err) {
      throw storage_error(err);
    }
    return key;
  }
}

function storage_error(err: unknown): Error {
  // Serialising can itself fail past the engine's string limit (a RangeError); that is the same
  // situation as a full storage, and nothing has been stored.
  if (is_storage_full(err)) return new LocalModeError(507, STORAGE_FULL_TEXT);
  return as_error(err);
}
