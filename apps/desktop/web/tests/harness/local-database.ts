/**
 * Reads local mode's database as the page stored it (IndexedDB "lorvek.localRaid", store "kv"), for
 * Playwright tests that check what a screen wrote:
 *   const db = await readLocalDatabase(page);
 *   db.sessions, db.videos …
 * The database is kept as pages named by a manifest that the stamp names (see the local mode's
 * record_store); before the page first opened it, it may still be the single text of earlier versions.
 */
import type { Page } from 'playwright-core';

export const SINGLE_TEXT_KEY = 'lorvek.localRaid.db.v1';
export const PAGED_PREFIX = 'lorvek.localRaid.db.v2/';

/** The stored database, or null while there is none (nor the IndexedDB database itself). */
export async function readLocalDatabaseOrNull<T = Record<string, unknown[]>>(page: Page): Promise<T | null> {
  const text = await page.evaluate(
    ({ single, prefix }) =>
      new Promise<string | null>((resolve, reject) => {
        indexedDB.databases().then((all) => {
          // Opening a database that does not exist would create it without its store; look first.
          if (!all.some((d) => d.name === 'lorvek.localRaid')) return resolve(null);
          const open = indexedDB.open('lorvek.localRaid');
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const idb = open.result;
            if (!idb.objectStoreNames.contains('kv')) {
              idb.close();
              return resolve(null);
            }
            const store = idb.transaction('kv', 'readonly').objectStore('kv');
            const get = (key: string, then: (v: unknown) => void) => {
              const req = store.get(key);
              req.onsuccess = () => then(req.result);
              req.onerror = () => reject(req.error);
            };
            const done = (v: string | null) => {
              idb.close();
              resolve(v);
            };
            get(`${prefix}stamp`, (stamp) => {
              if (typeof stamp !== 'string') return get(single, (t) => done(typeof t === 'string' ? t : null));
              const [storeId, gen] = stamp.split(':');
              get(`${prefix}m.${storeId}.${gen}`, (m) => {
                const manifest = JSON.parse(m as string) as { order: string[]; head: number; tables: Record<string, [string, number][]> };
                get(`${prefix}h.${storeId}.${manifest.head}`, (h) => {
                  const head = JSON.parse(h as string) as Record<string, unknown>;
                  const out: Record<string, unknown> = {};
                  const names = manifest.order;
                  let left = 1;
                  const finish = () => {
                    if (--left === 0) done(JSON.stringify(out));
                  };
                  for (const key of names) {
                    const entries = manifest.tables[key];
                    if (!entries) {
                      out[key] = head[key];
                      continue;
                    }
                    const parts: unknown[][] = new Array(entries.length);
                    out[key] = [];
                    left++;
                    let pending = entries.length;
                    if (pending === 0) finish();
                    entries.forEach(([id, g], i) =>
                      get(`${prefix}p.${storeId}.${id}.${g}`, (p) => {
                        parts[i] = JSON.parse(p as string) as unknown[];
                        if (--pending === 0) {
                          out[key] = parts.flat();
                          finish();
                        }
                      })
                    );
                  }
                  finish();
                });
              });
            });
          };
        }, reject);
      }),
    { single: SINGLE_TEXT_KEY, prefix: PAGED_PREFIX }
  );
  return text === null ? null : (JSON.parse(text) as T);
}

export async function readLocalDatabase<T = Record<string, unknown[]>>(page: Page): Promise<T> {
  const db = await readLocalDatabaseOrNull<T>(page);
  if (db === null) throw new Error('local mode has stored no database yet');
  return db;
}

/** Replaces local mode's stored database by a single text of the earlier layout, which the page
 * moves into pages when it next opens the database (reload after this). */
export async function writeLocalDatabase(page: Page, db: unknown): Promise<void> {
  await page.evaluate(
    ({ text, single, prefix }) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open('lorvek.localRaid');
        open.onupgradeneeded = () => open.result.createObjectStore('kv');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('kv', 'readwrite');
          const store = tx.objectStore('kv');
          const keys = store.getAllKeys();
          keys.onsuccess = () => {
            for (const key of keys.result) if (typeof key === 'string' && key.startsWith(prefix)) store.delete(key);
            store.put(text, single);
          };
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      }),
    { text: JSON.stringify(db), single: SINGLE_TEXT_KEY, prefix: PAGED_PREFIX }
  );
}
