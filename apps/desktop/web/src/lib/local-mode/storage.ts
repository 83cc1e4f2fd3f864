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

type Maybe<T> = T | Promise<T>;

export interface LocalModeStorage {
  getItem(key: string): Maybe<string | null>;
  setItem(key: string, value: string): Maybe<void>;
  removeItem(key: string): Maybe<void>;
  /** Keys of the copies set aside; only storages that can hold them offer it. */
  asideKeys?(): Maybe<string[]>;
}

/** Browser storage (the Web Storage area), as the shared helpers see it. */
export type WebStorageLike = KeyValueStorage;

function goes_to_idb(key: string): boolean {
  return key === DB_KEY || key.startsWith(ASIDE_KEY_PREFIX);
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
    return [...this.map.keys()].filter((k) => k.startsWith(ASIDE_KEY_PREFIX)).sort();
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
    const tx = await this.transaction('readonly');
    const keys = await new Promise<IDBValidKey[]>((resolve, reject) => {
      const req = tx.objectStore(IDB_STORE).getAllKeys();
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error ?? new Error('Local storage read failed.'));
    });
    return keys.filter((k): k is string => typeof k === 'string' && k.startsWith(ASIDE_KEY_PREFIX)).sort();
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
