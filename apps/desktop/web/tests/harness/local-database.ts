/**
 * Reads local mode's database as the page stored it (IndexedDB "lorvek.localRaid", store "kv"), for
 * Playwright tests that check what a screen wrote:
 *   const db = await readLocalDatabase(page);
 *   db.sessions, db.videos …
 */
import type { Page } from 'playwright-core';

export async function readLocalDatabase<T = Record<string, unknown[]>>(page: Page): Promise<T> {
  const text = await page.evaluate(
    () =>
      new Promise<string>((resolve, reject) => {
        const open = indexedDB.open('lorvek.localRaid');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const get = open.result.transaction('kv', 'readonly').objectStore('kv').get('lorvek.localRaid.db.v1');
          get.onsuccess = () => {
            open.result.close();
            resolve(get.result as string);
          };
          get.onerror = () => reject(get.error);
        };
      })
  );
  return JSON.parse(text) as T;
}

/** Replaces local mode's stored database; the page reads it at its next load (reload after this). */
export async function writeLocalDatabase(page: Page, db: unknown): Promise<void> {
  await page.evaluate(
    (text) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open('lorvek.localRaid');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('kv', 'readwrite');
          tx.objectStore('kv').put(text, 'lorvek.localRaid.db.v1');
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      }),
    JSON.stringify(db)
  );
}
