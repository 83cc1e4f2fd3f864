/** `LocalAdapter`: answers every service call from the local database. It alone touches storage;
 * each request is one whole read, route and (when something changed) write of the database. */
import { local_now, system_context, type RouteContext } from './clock';
import { normalize_database, seed_database, type LocalDatabase, type LocalRecord } from './database';
import { LocalModeError, STORAGE_FULL_TEXT } from './errors';
import { check_video_link, register_local_video, type LocalVideoLink } from './povs';
import { route as route_request } from './router';
import type { RouteResult } from './routing';
import { ASIDE_KEY_PREFIX, DB_KEY, default_local_storage, type LocalModeStorage } from './storage';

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

// One queue per storage: every read-modify-write runs after the previous one has finished, so two
// overlapping changes can never write over each other, even through two adapters.
const queues = new WeakMap<object, Promise<void>>();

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
    return enqueue(this.storage, async () => {
      const db = await this.readNow();
      const result = this.route(db, String(method).toUpperCase(), path, body);
      if (result.mutated) await this.writeNow(db);
      return deep_copy(result.value);
    });
  }

  /** Files a file on this machine as a POV. A link that is plainly bad fails before anything is read. */
  registerLocalVideo(link: LocalVideoLink): Promise<{ video: LocalRecord; pull: LocalRecord | null }> {
    try {
      check_video_link(link);
    } catch (err) {
      return Promise.reject(err);
    }
    return enqueue(this.storage, async () => {
      const db = await this.readNow();
      const result = register_local_video(db, link, this.context);
      await this.writeNow(db);
      return deep_copy(result);
    });
  }

  readDb(): Promise<LocalDatabase> {
    return enqueue(this.storage, () => this.readNow());
  }

  writeDb(db: LocalDatabase): Promise<void> {
    return enqueue(this.storage, () => this.writeNow(db));
  }

  /** Replaces whatever is stored with a fresh seed made at `at` (ms, a Date or an instant text). */
  reset(at: number | string | Date = this.context.now()): Promise<LocalDatabase> {
    const ms = typeof at === 'number' ? at : new Date(at).getTime();
    if (!Number.isFinite(ms)) return Promise.reject(new Error(`Not an instant: ${String(at)}`));
    return enqueue(this.storage, async () => {
      const db = seed_database(ms);
      await this.writeNow(db);
      return db;
    });
  }

  route(db: LocalDatabase, method: string, path: string, body?: unknown): RouteResult {
    return route_request(db, method, path, body, this.context);
  }

  private async readNow(): Promise<LocalDatabase> {
    const text = await this.storage.getItem(DB_KEY);
    if (text === null || text === undefined || text === '') {
      const seed = seed_database(this.context.now());
      await this.writeNow(seed);
      return seed;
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
        return normalize_database(parsed, this.context.now());
      } catch (err) {
        reason = as_error(err).message;
      }
    }
    const key = await this.keepAside(text);
    const seed = seed_database(this.context.now());
    await this.writeNow(seed);
    this.onKeptAside?.({ key, reason });
    return seed;
  }

  /** Copies an unusable database text to a key of its own before anything may replace it. */
  private async keepAside(text: string): Promise<string> {
    const stamp = local_now(this.context.now());
    let key = `${ASIDE_KEY_PREFIX}${stamp}`;
    for (let n = 2; n < 100 && (await this.storage.getItem(key)) !== null; n++) key = `${ASIDE_KEY_PREFIX}${stamp}-${n}`;
    try {
      await this.storage.setItem(key, text);
    } catch (err) {
      if (is_storage_full(err)) throw new LocalModeError(507, STORAGE_FULL_TEXT);
      throw as_error(err);
    }
    return key;
  }

  private async writeNow(db: LocalDatabase): Promise<void> {
    try {
      // Serialising can itself fail for a database past the engine's string limit (a RangeError);
      // that is the same situation as a full storage, and nothing has been touched yet.
      const text = JSON.stringify(db);
      await this.storage.setItem(DB_KEY, text);
    } catch (err) {
      if (is_storage_full(err)) throw new LocalModeError(507, STORAGE_FULL_TEXT);
      throw as_error(err);
    }
  }
}
