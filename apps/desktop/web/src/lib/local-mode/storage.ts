/** Where local mode keeps its data. The database (and any copy of it set aside) lives in IndexedDB,
 * which has room for it; every other key is small and goes to browser storage. */

import { localStore, type KeyValueStorage } from '$lib/shared/storage';

export const DB_KEY = 'lorvek.localRaid.db.v1';
export const ENABLED_KEY = 'lorvek.localRaid.enabled';
export const IDB_NAME = 'lorvek.localRaid';
export const IDB_VERSION = 1;
export const IDB_STORE = 'kv';
/** Prefix of the keys under which unusable database texts are set aside, in the same store. */
export const ASIDE_KEY_PREFIX = `${DB_KEY}.aside.`;
/** Prefix of the keys of the paged database (its stamp, manifests, head and pages; see record_store). */
export const PAGED_KEY_PREFIX = 'lorvek.localRaid.db.v2/';

type Maybe<T> = T | Promise<T>;

/** Several keys changed as one whole: `set` puts texts, `remove` deletes keys. */
export interface ItemChanges {
  set: [string, string][];
  remove: string[];
}

/** A write happens only while `key` still holds `value` (null: the key is absent). */
export interface ItemGuard {
  key: string;
  value: string | null;
}

export interface LocalModeStorage {
  getItem(key: string): Maybe<string | null>;
  setItem(key: string, value: string): Maybe<void>;
  removeItem(key: string): Maybe<void>;
  /** Keys of the copies set aside; only storages that can hold them offer it. */
  asideKeys?(): Maybe<string[]>;
  /** Reads several keys as one snapshot: no write lands between two of them. */
  getItems?(keys: string[]): Maybe<(string | null)[]>;
  /** Applies every change or none, and only while the guard holds; false when it did not (nothing written). */
  writeItems?(changes: ItemChanges, guard?: ItemGuard): Maybe<boolean>;
  /** Every stored key that starts with `prefix`, sorted. */
  listKeys?(prefix: string): Maybe<string[]>;
}

/** `getItems` of a storage, or one key after the other for a storage that lacks it. */
export async function read_items(storage: LocalModeStorage, keys: string[]): Promise<(string | null)[]> {
  if (storage.getItems) return storage.getItems(keys);
  const out: (string | null)[] = [];
  for (const key of keys) out.push((await storage.getItem(key)) ?? null);
  return out;
}

/** `writeItems` of a storage; for a storage that lacks it, the changes one after the other, putting
 * back what was there when one fails. */
export async function write_items(storage: LocalModeStorage, changes: ItemChanges, guard?: ItemGuard): Promise<boolean> {
  if (storage.writeItems) return storage.writeItems(changes, guard);
  if (guard && ((await storage.getItem(guard.key)) ?? null) !== guard.value) return false;
  const undo: [string, string | null][] = [];
  try {
    for (const [key, value] of changes.set) {
      undo.push([key, (await storage.getItem(key)) ?? null]);
      await storage.setItem(key, value);
    }
    for (const key of changes.remove) {
      undo.push([key, (await storage.getItem(key)) ?? null]);
      await storage.removeItem(key);
    }
  } catch (err) {
    for (const [key, value] of undo.reverse()) {
      try {
        if (value === null) await storage.removeItem(key);
        else await storage.setItem(key, value);
      } catch {
        // Nothing more can be done; the first failure is what the caller hears about.
      }
    }
    throw err;
  }
  return true;
}

export async function list_keys(storage: LocalModeStorage, prefix: string): Promise<string[]> {
  return storage.listKeys ? storage.listKeys(prefix) : [];
}

/** A web-storage area that can be walked key by key (the real one can). */
interface Enumerable {
  readonly length: number;
  key(index: number): string | null;
}

function web_keys(web: WebStorageLike, prefix: string): string[] {
  const e = web as unknown as Partial<Enumerable>;
  if (typeof e.length !== 'number' || typeof e.key !== 'function') return [];
  const out: string[] = [];
  for (let i = 0; i < e.length; i++) {
    const key = e.key(i);
    if (key !== null && key.startsWith(prefix)) out.push(key);
  }
  return out.sort();
}

/** Browser storage (the Web Storage area), as the shared helpers see it. */
export type WebStorageLike = KeyValueStorage;

function goes_to_idb(key: string): boolean {
  return key === DB_KEY || key.startsWith(ASIDE_KEY_PREFIX) || key.startsWith(PAGED_KEY_PREFIX);
}

export class MemoryStorage implements LocalModeStorage {
  readonly map = new Map<string, string>();
  getItem(key: string): string | null {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
  asideKeys(): string[] {
    return this.listKeys(ASIDE_KEY_PREFIX);
  }
  getItems(keys: string[]): (string | null)[] {
    return keys.map((k) => this.getItem(k));
  }
  writeItems(changes: ItemChanges, guard?: ItemGuard): boolean {
    if (guard && this.getItem(guard.key) !== guard.value) return false;
    for (const [key, value] of changes.set) this.map.set(key, String(value));
    for (const key of changes.remove) this.map.delete(key);
    return true;
  }
  listKeys(prefix: string): string[] {
    return [...this.map.keys()].filter((k) => k.startsWith(prefix)).sort();
  }
}

/** Browser storage alone, for a webview without IndexedDB. */
export class WebStorageOnly implements LocalModeStorage {
  constructor(readonly web: WebStorageLike) {}
  getItem(key: string): string | null {
    return this.web.getItem(key);
  }
  setItem(key: string, value: string): void {
    this.web.setItem(key, value);
  }
  removeItem(key: string): void {
    this.web.removeItem(key);
  }
  getItems(keys: string[]): (string | null)[] {
    return keys.map((k) => this.web.getItem(k));
  }
  /** Browser storage has no transactions, but a script runs to its end: a change that throws
   * (a full storage) is undone before anything else can read. */
  writeItems(changes: ItemChanges, guard?: ItemGuard): boolean {
    if (guard && this.web.getItem(guard.key) !== guard.value) return false;
    const undo: [string, string | null][] = [];
    try {
      for (const [key, value] of changes.set) {
        undo.push([key, this.web.getItem(key)]);
        this.web.setItem(key, value);
      }
      for (const key of changes.remove) {
        undo.push([key, this.web.getItem(key)]);
        this.web.removeItem(key);
      }
    } catch (err) {
      for (const [key, value] of undo.reverse()) {
        try {
          if (value === null) this.web.removeItem(key);
          else this.web.setItem(key, value);
        } catch {
          // Putting back a value that was there before only frees room; nothing else to try.
        }
      }
      throw err;
    }
    return true;
  }
  listKeys(prefix: string): string[] {
    return web_keys(this.web, prefix);
  }
  asideKeys(): string[] {
    return this.listKeys(ASIDE_KEY_PREFIX);
  }
}

// One open attempt per IndexedDB factory, shared by every caller; forgotten when it fails or when
// another page takes the database over, so the next caller opens afresh.
const connections = new WeakMap<IDBFactory, Promise<IDBDatabase>>();

export function open_local_idb(factory: IDBFactory): Promise<IDBDatabase> {
  const pending = connections.get(factory);
  if (pending) return pending;
  const attempt = new Promise<IDBDatabase>((resolve, reject) => {
    let settled = false;
    let request: IDBOpenDBRequest;
    try {
      request = factory.open(IDB_NAME, IDB_VERSION);
    } catch (err) {
      reject(err instanceof Error ? err : new Error('Failed to open local storage.'));
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(IDB_STORE)) db.createObjectStore(IDB_STORE);
    };
    request.onsuccess = () => {
      const db = request.result;
      if (settled) {
        // The caller already gave up on a blocked open; do not keep a stray connection.
        db.close();
        return;
      }
      settled = true;
      db.onversionchange = () => {
        db.close();
        if (connections.get(factory) === attempt) connections.delete(factory);
      };
      db.onclose = () => {
        if (connections.get(factory) === attempt) connections.delete(factory);
      };
      resolve(db);
    };
    request.onerror = () => {
      if (settled) return;
      settled = true;
      reject(request.error ?? new Error('Failed to open local storage.'));
    };
    request.onblocked = () => {
      if (settled) return;
      settled = true;
      reject(new Error('Local storage is blocked by another window.'));
    };
  });
  connections.set(factory, attempt);
  attempt.catch(() => {
    if (connections.get(factory) === attempt) connections.delete(factory);
  });
  return attempt;
}

interface TxTexts {
  failed: string;
  aborted: string;
}

const WRITE_TEXTS: TxTexts = { failed: 'Local storage write failed.', aborted: 'Local storage write was aborted.' };
const DELETE_TEXTS: TxTexts = { failed: 'Local storage delete failed.', aborted: 'Local storage delete was aborted.' };

/** The split storage: database keys in IndexedDB, the rest in browser storage. */
export class SplitStorage implements LocalModeStorage {
  constructor(
    readonly factory: IDBFactory,
    readonly web: WebStorageLike
  ) {}

  private async transaction(mode: IDBTransactionMode): Promise<IDBTransaction> {
    const db = await open_local_idb(this.factory);
    try {
      return db.transaction(IDB_STORE, mode);
    } catch (err) {
      // The connection went away under us (closed by a version change); open once more.
      if (err instanceof Error && err.name === 'InvalidStateError') {
        if (connections.get(this.factory)) connections.delete(this.factory);
        const fresh = await open_local_idb(this.factory);
        return fresh.transaction(IDB_STORE, mode);
      }
      throw err;
    }
  }

  private async idbGet(key: string): Promise<unknown> {
    const tx = await this.transaction('readonly');
    return new Promise((resolve, reject) => {
      const req = tx.objectStore(IDB_STORE).get(key);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error ?? tx.error ?? new Error('Local storage read failed.'));
      tx.onabort = () => reject(tx.error ?? new Error('Local storage read was aborted.'));
    });
  }

  private async idbWrite(change: (store: IDBObjectStore) => void, texts: TxTexts): Promise<void> {
    const tx = await this.transaction('readwrite');
    await new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error ?? new Error(texts.failed));
      tx.onabort = () => reject(tx.error ?? new Error(texts.aborted));
      try {
        change(tx.objectStore(IDB_STORE));
      } catch (err) {
        try {
          tx.abort();
        } catch {
          // already finished
        }
        reject(err);
      }
    });
  }

  async getItem(key: string): Promise<string | null> {
    if (!goes_to_idb(key)) return this.web.getItem(key);
    const value = await this.idbGet(key);
    if (typeof value === 'string') return value;
    // A database written while IndexedDB was missing moves over on first sight.
    const legacy = this.web.getItem(key);
    if (legacy === null) return null;
    await this.setItem(key, legacy);
    return legacy;
  }

  async setItem(key: string, value: string): Promise<void> {
    if (!goes_to_idb(key)) return this.web.setItem(key, value);
    await this.idbWrite((store) => store.put(value, key), WRITE_TEXTS);
    this.web.removeItem(key);
  }

  async removeItem(key: string): Promise<void> {
    if (!goes_to_idb(key)) return this.web.removeItem(key);
    await this.idbWrite((store) => store.delete(key), DELETE_TEXTS);
    this.web.removeItem(key);
  }

  async asideKeys(): Promise<string[]> {
    return this.listKeys(ASIDE_KEY_PREFIX);
  }

  /** All in one read-only transaction, so every text comes from the same moment. Only keys that
   * live in IndexedDB are asked for here (the paged database's). */
  async getItems(keys: string[]): Promise<(string | null)[]> {
    if (keys.some((k) => !goes_to_idb(k))) return Promise.all(keys.map((k) => this.getItem(k)));
    if (keys.length === 0) return [];
    const tx = await this.transaction('readonly');
    return new Promise((resolve, reject) => {
      const out: (string | null)[] = new Array(keys.length).fill(null);
      const store = tx.objectStore(IDB_STORE);
      keys.forEach((key, i) => {
        const req = store.get(key);
        req.onsuccess = () => {
          out[i] = typeof req.result === 'string' ? req.result : null;
        };
      });
      tx.oncomplete = () => resolve(out);
      tx.onerror = () => reject(tx.error ?? new Error('Local storage read failed.'));
      tx.onabort = () => reject(tx.error ?? new Error('Local storage read was aborted.'));
    });
  }

  /** One read-write transaction: the guard is read inside it, so no other window's write can land
   * between the check and the changes; the changes count once the transaction completes. */
  async writeItems(changes: ItemChanges, guard?: ItemGuard): Promise<boolean> {
    if ([...changes.set.map(([k]) => k), ...changes.remove].some((k) => !goes_to_idb(k))) {
      throw new Error('Only IndexedDB keys can be written together.');
    }
    const tx = await this.transaction('readwrite');
    return new Promise<boolean>((resolve, reject) => {
      let refused = false;
      tx.oncomplete = () => resolve(true);
      tx.onerror = () => reject(tx.error ?? new Error(WRITE_TEXTS.failed));
      tx.onabort = () => (refused ? resolve(false) : reject(tx.error ?? new Error(WRITE_TEXTS.aborted)));
      const store = tx.objectStore(IDB_STORE);
      const apply = () => {
        try {
          for (const [key, value] of changes.set) store.put(value, key);
          for (const key of changes.remove) store.delete(key);
        } catch (err) {
          try {
            tx.abort();
          } catch {
            // already finished
          }
          reject(err);
        }
      };
      if (!guard) {
        apply();
        return;
      }
      const check = store.get(guard.key);
      check.onsuccess = () => {
        const now = typeof check.result === 'string' ? check.result : null;
        if (now === guard.value) {
          apply();
          return;
        }
        refused = true;
        tx.abort();
      };
    });
  }

  async listKeys(prefix: string): Promise<string[]> {
    const tx = await this.transaction('readonly');
    const keys = await new Promise<IDBValidKey[]>((resolve, reject) => {
      const req = tx.objectStore(IDB_STORE).getAllKeys();
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error ?? new Error('Local storage read failed.'));
    });
    return keys.filter((k): k is string => typeof k === 'string' && k.startsWith(prefix)).sort();
  }
}

function indexed_db(): IDBFactory | null {
  try {
    return (globalThis as { indexedDB?: IDBFactory }).indexedDB ?? null;
  } catch {
    return null;
  }
}

export function default_local_storage(): LocalModeStorage {
  const web = localStore();
  if (!web) return new MemoryStorage();
  const idb = indexed_db();
  return idb ? new SplitStorage(idb, web) : new WebStorageOnly(web);
}
