/** Runs inside Chromium: the local adapter's request cycle over real IndexedDB, against a bare
 * IndexedDB get plus JSON.parse of the same database, at several database sizes. */
import { LocalAdapter } from '../src/lib/local-mode/adapter';
import { seed_database, type LocalDatabase } from '../src/lib/local-mode/database';
import { DB_KEY, IDB_STORE, SplitStorage, open_local_idb } from '../src/lib/local-mode/storage';

export interface SizeResult {
  mb: number;
  bytes: number;
  runs: number;
  baselineMs: number;
  readMs: number;
  writeMs: number;
  writeBaselineMs: number;
  /** Whether a read after the runs saw the last write's name. */
  lastWriteRead: boolean;
}

function filled_database(targetBytes: number): LocalDatabase {
  const db = seed_database(Date.now());
  const session = db.sessions[0].id;
  const base = JSON.stringify(db).length;
  // Realistic records: imported markers with their metadata, about 330 bytes each.
  const one = (i: number) => ({
    id: `marker-${i.toString(36).padStart(8, '0')}-0000-4000-8000-000000000000`,
    session_id: session,
    video_id: null,
    fight_id: `pull-${(i >> 6).toString(36)}`,
    act_import_id: 'act-bench',
    user_id: 'local-user',
    timestamp_ms: i * 137,
    marker_type: 'ability',
    label: `Ability ${i % 977}`,
    metadata: { kind: 'cast', confidence: 0.9, source_id: '4000A1B2', source_name: 'Boss', target_id: null, target_name: null },
    created_at: '2026-03-14T19:30:00.000Z'
  });
  const per = JSON.stringify(one(0)).length + 1;
  const count = Math.max(0, Math.round((targetBytes - base) / per));
  for (let i = 0; i < count; i++) db.markers.push(one(i));
  return db;
}

export async function bare_get_parse(idb: IDBDatabase): Promise<unknown> {
  const text = await new Promise<string>((resolve, reject) => {
    const req = idb.transaction(IDB_STORE, 'readonly').objectStore(IDB_STORE).get(DB_KEY);
    req.onsuccess = () => resolve(req.result as string);
    req.onerror = () => reject(req.error);
  });
  return JSON.parse(text);
}

async function bare_put(idb: IDBDatabase, text: string): Promise<void> {
  await new Promise<void>((resolve, reject) => {
    const tx = idb.transaction(IDB_STORE, 'readwrite');
    tx.objectStore(IDB_STORE).put(text, DB_KEY);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

export function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

export async function timed(fn: () => Promise<unknown>): Promise<number> {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

export async function run(sizesMb: number[]): Promise<SizeResult[]> {
  const storage = new SplitStorage(indexedDB, localStorage);
  const adapter = new LocalAdapter(storage);
  const idb = await open_local_idb(indexedDB);
  const results: SizeResult[] = [];
  for (const mb of sizesMb) {
    const text = JSON.stringify(filled_database(mb * 1_000_000));
    await storage.setItem(DB_KEY, text);
    const runs = mb >= 30 ? 9 : mb >= 10 ? 15 : 41;
    const base: number[] = [];
    const read: number[] = [];
    const write: number[] = [];
    const writeBase: number[] = [];
    // Warm up both paths once, then interleave them so drift hits both alike.
    await bare_get_parse(idb);
    await adapter.request('GET', '/api/auth/me');
    for (let i = 0; i < runs; i++) {
      base.push(await timed(() => bare_get_parse(idb)));
      read.push(await timed(() => adapter.request('GET', '/api/auth/me')));
      write.push(await timed(() => adapter.request('PATCH', '/api/users/me', { username: `Bench ${i}` })));
      writeBase.push(
        await timed(async () => {
          const db = await bare_get_parse(idb);
          await bare_put(idb, JSON.stringify(db));
        })
      );
    }
    const me = (await adapter.request('GET', '/api/auth/me')) as { username?: string };
    results.push({
      lastWriteRead: me.username === `Bench ${runs - 1}`,
      mb,
      bytes: text.length,
      runs,
      baselineMs: median(base),
      readMs: median(read),
      writeMs: median(write),
      writeBaselineMs: median(writeBase)
    });
  }
  await storage.removeItem(DB_KEY);
  return results;
}

(globalThis as { __localModeBench?: typeof run }).__localModeBench = run;
