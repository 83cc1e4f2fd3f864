/** Runs inside Chromium: local mode over real IndexedDB with a realistic history (raid nights of
 * 25 pulls, 750 imported markers, 8 POVs, sync points and comments), at several sizes. It times
 * adding a marker, adding a comment and opening a review page (its ten requests), once through the
 * whole-text cycle of earlier versions ("before") and once through the local adapter ("after"),
 * against a bare small IndexedDB put and get in a database of their own, in the same run. */
import { LocalAdapter } from '../src/lib/local-mode/adapter';
import { system_context } from '../src/lib/local-mode/clock';
import { normalize_database, seed_database, SEED_GROUP_ID, type LocalDatabase, type LocalRecord } from '../src/lib/local-mode/database';
import { route } from '../src/lib/local-mode/router';
import { DB_KEY, IDB_NAME, SplitStorage } from '../src/lib/local-mode/storage';

export interface Timing {
  before: number;
  after: number;
}

export interface SizeResult {
  mb: number;
  bytes: number;
  nights: number;
  putMs: number;
  getMs: number;
  moveMs: number;
  coldOpenMs: number;
  addMarker: Timing;
  addComment: Timing;
  review: Timing;
  /** A fresh window read back the markers and comments the runs added. */
  seenByFreshWindow: boolean;
}

const iso = (ms: number) => new Date(ms).toISOString();
const uuid = (n: number) => `${n.toString(16).padStart(8, '0')}-1b2c-4d3e-8f40-${(n * 7919).toString(16).padStart(12, '0').slice(-12)}`;

/** Raid nights until the single text reaches `targetBytes`. */
export function history(targetBytes: number): { db: LocalDatabase; nights: number } {
  const start = Date.parse('2025-01-07T19:00:00.000Z');
  const db = seed_database(start);
  const base = db.sessions[0];
  let n = 0;
  let id = 0;
  let bytes = JSON.stringify(db).length;
  while (bytes < targetBytes) {
    const t = start + n * 3.5 * 86_400_000;
    const session = `session-${uuid(++id)}`;
    const act = `act-${uuid(++id)}`;
    const rows: [keyof LocalDatabase, LocalRecord][] = [];
    rows.push(['sessions', { ...base, id: session, title: `Prog night ${n + 1}`, scheduled_for: iso(t), started_at: iso(t), ended_at: iso(t + 3 * 3_600_000), started_at_source: 'manual', ended_at_source: 'manual', created_at: iso(t), updated_at: iso(t), favorited_at: null, expires_at: null, quota_evict_at: null, pov_retention: 'all' }]);
    rows.push(['actImports', { id: act, group_id: SEED_GROUP_ID, session_id: session, uploaded_by: 'local-user', filename: `Network_${n}.log`, source_type: 'manual', source_hash: `hash-${uuid(++id)}`, encounter_count: 25, fight_count: 25, marker_count: 750, sync_point_count: 50, created_at: iso(t), completed_at: iso(t) }]);
    const pulls: string[] = [];
    for (let p = 0; p < 25; p++) {
      const pid = `pull-${uuid(++id)}`;
      pulls.push(pid);
      const s = t + p * 420_000;
      rows.push(['pulls', { id: pid, session_id: session, act_import_id: act, encounter_key: 'm7s', title: `Pull ${p + 1}`, sort_order: p, pull_index: p + 1, status: p === 24 ? 'clear' : 'wipe', duration_ms: 360_000, boss_hp_remaining_pct: p === 24 ? 0 : 12.5 + p, phase_reached_key: 'p2', note: null, tagged_by: null, tagged_at: null, fflogs_report_id: null, fflogs_fight_index: null, started_at: iso(s), ended_at: iso(s + 360_000), source: 'act', primary_act_import_id: null, territory_id: 1261, territory_name: 'AAC Cruiserweight M3 (Savage)', created_at: iso(t) }]);
    }
    for (let m = 0; m < 750; m++) {
      rows.push(['markers', { id: `marker-${uuid(++id)}`, session_id: session, video_id: null, fight_id: pulls[m % 25], act_import_id: act, user_id: 'local-user', timestamp_ms: t + m * 14_000, marker_type: m % 11 === 0 ? 'death' : 'ability', label: m % 11 === 0 ? 'Tank Main died' : `Brutal Impact ${m % 40}`, metadata: { kind: m % 11 === 0 ? 'death' : 'cast', confidence: 0.95, source_id: '40001A2B', source_name: 'Brute Bomber', target_id: '10403C4D', target_name: 'Tank Main', ability_id: 0x9400 + (m % 40) }, created_at: iso(t) }]);
    }
    for (let k = 0; k < 50; k++) {
      const fight = pulls[k >> 1];
      rows.push(['syncPoints', { id: `sync-${uuid(++id)}`, session_id: session, act_import_id: act, fight_id: fight, encounter_index: k >> 1, occurred_at: iso(t + k * 210_000), timestamp_ms: t + k * 210_000, fight_offset_ms: (k % 2) * 1000, kind: k % 2 ? 'ability' : 'pull_start', label: 'Sync', confidence: 1, source_id: '40001A2B', source_name: 'Brute Bomber', target_id: null, target_name: null, ability_id: '9401', ability_name: 'Brutal Impact', metadata: null, created_at: iso(t) }]);
    }
    for (let v = 0; v < 8; v++) {
      rows.push(['videos', { id: `video-${uuid(++id)}`, session_id: session, uploader_id: 'local-user', player_name: `Player ${v + 1}`, s3_key: `local:/home/raider/Videos/Lorvek/night-${n}-pov-${v}.mp4`, file_size_bytes: 9_800_000_000, duration_ms: 10_800_000, width: null, height: null, codec: null, state: 'ready', sync_offset_ms: 0, fight_id: null, captured_at: iso(t - 60_000), take_of: null, take_index: 0, origin: 'file', created_at: iso(t) }]);
    }
    for (let c = 0; c < 12; c++) {
      rows.push(['comments', { id: `comment-${uuid(++id)}`, session_id: session, user_id: 'local-user', parent_id: null, timestamp_ms: c * 600_000, body: 'Spread one beat earlier on the second Brutal Impact; the tank swap was late again.', created_at: iso(t), updated_at: iso(t), edited_at: null }]);
    }
    for (const [table, record] of rows) (db[table] as LocalRecord[]).push(record);
    bytes += rows.reduce((sum, [, r]) => sum + JSON.stringify(r).length + 1, 0);
    n++;
  }
  return { db, nights: n };
}

function idb_open(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name, 1);
    req.onupgradeneeded = () => req.result.createObjectStore('kv');
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function idb_delete(name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.deleteDatabase(name);
    req.onsuccess = () => resolve();
    req.onerror = () => reject(req.error);
    // Blocked only until the last connection has closed; the delete then goes on.
    req.onblocked = () => undefined;
  });
}

function bare_put(idb: IDBDatabase, key: string, value: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const tx = idb.transaction('kv', 'readwrite');
    tx.objectStore('kv').put(value, key);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

function bare_get(idb: IDBDatabase, key: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const req = idb.transaction('kv', 'readonly').objectStore('kv').get(key);
    req.onsuccess = () => resolve(req.result as string);
    req.onerror = () => reject(req.error);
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

type Call = (method: string, path: string, body?: unknown) => Promise<unknown>;

/** The ten requests the review page makes when it opens a raid night. */
function review_requests(session: string): [string, string][] {
  const s = `/api/sessions/${session}`;
  return [s, `${s}/pulls`, `${s}/videos?include=windows`, `${s}/markers`, `${s}/comments`, `${s}/act-sync-points`, `${s}/documents`, `/api/groups/${SEED_GROUP_ID}`, '/api/encounters', '/api/auth/me'].map((p) => ['GET', p]);
}

async function open_review(call: Call, session: string): Promise<void> {
  await Promise.all(review_requests(session).map(([m, p]) => call(m, p)));
}

export async function run(sizesMb: number[], runs: { before: number; after: number }): Promise<SizeResult[]> {
  const ctx = system_context();
  const results: SizeResult[] = [];
  await idb_delete('lorvek.bench.baseline');
  const baseline = await idb_open('lorvek.bench.baseline');
  const small = JSON.stringify({ id: 'marker-0', session_id: 'session-0', label: 'Tank swap late', marker_type: 'custom', timestamp_ms: 123_456, metadata: { source: 'manual' } });
  let put = 0;
  const puts: number[] = [];
  const gets: number[] = [];
  const sample = async () => {
    const key = `k${put++ % 64}`;
    puts.push(await timed(() => bare_put(baseline, key, small)));
    gets.push(await timed(() => bare_get(baseline, key)));
  };

  for (const mb of sizesMb) {
    puts.length = 0;
    gets.length = 0;
    const { db, nights } = history(mb * 1_000_000);
    const session = db.sessions.at(-1)!.id;
    const pull = (db.pulls.at(-1) as LocalRecord).id as string;
    const text = JSON.stringify(db);

    // Before: the single text read, parsed, routed and (for a change) written whole on every request.
    await idb_delete('lorvek.bench.single');
    const single = await idb_open('lorvek.bench.single');
    await bare_put(single, DB_KEY, text);
    const whole: Call = async (method, path, body) => {
      const stored = normalize_database(JSON.parse(await bare_get(single, DB_KEY)), ctx.now());
      const result = route(stored, method, path, body, ctx);
      if (result.mutated) await bare_put(single, DB_KEY, JSON.stringify(stored));
      return JSON.parse(JSON.stringify(result.value ?? null));
    };
    // The old adapter served one request after the other.
    const wholeInTurn = async (s: string) => {
      for (const [m, p] of review_requests(s)) await whole(m, p);
    };
    const before = { addMarker: [] as number[], addComment: [] as number[], review: [] as number[] };
    for (let i = 0; i < runs.before; i++) {
      await sample();
      before.addMarker.push(await timed(() => whole('POST', `/api/sessions/${session}/markers`, { label: `Before ${i}`, marker_type: 'custom', fight_id: pull, timestamp_ms: i })));
      before.addComment.push(await timed(() => whole('POST', `/api/sessions/${session}/comments`, { body: `Before ${i}`, timestamp_ms: i })));
      before.review.push(await timed(() => wholeInTurn(session)));
    }
    single.close();
    await idb_delete('lorvek.bench.single');

    // After: a profile holding the same single text, moved into pages at the first request.
    await idb_delete(IDB_NAME);
    localStorage.clear();
    const first = new SplitStorage(indexedDB, localStorage);
    await first.setItem(DB_KEY, text);
    const adapter = new LocalAdapter(first);
    const moveMs = await timed(() => adapter.request('GET', '/api/auth/me'));
    // A second window: its own copy, read from the pages.
    const window2 = new LocalAdapter(new SplitStorage(indexedDB, localStorage));
    const coldOpenMs = await timed(() => window2.request('GET', '/api/auth/me'));
    const call: Call = (m, p, b) => adapter.request(m, p, b);
    await open_review(call, session);
    const after = { addMarker: [] as number[], addComment: [] as number[], review: [] as number[] };
    for (let i = 0; i < runs.after; i++) {
      await sample();
      after.addMarker.push(await timed(() => call('POST', `/api/sessions/${session}/markers`, { label: `After ${i}`, marker_type: 'custom', fight_id: pull, timestamp_ms: i })));
      after.addComment.push(await timed(() => call('POST', `/api/sessions/${session}/comments`, { body: `After ${i}`, timestamp_ms: i })));
      after.review.push(await timed(() => open_review(call, session)));
    }
    const markers = (await window2.request('GET', `/api/sessions/${session}/markers`)) as LocalRecord[];
    const comments = (await window2.request('GET', `/api/sessions/${session}/comments`)) as LocalRecord[];
    const labels = new Set(markers.map((m) => m.label));
    const bodies = JSON.stringify(comments);
    results.push({
      mb,
      bytes: text.length,
      nights,
      putMs: median(puts),
      getMs: median(gets),
      moveMs,
      coldOpenMs,
      addMarker: { before: median(before.addMarker), after: median(after.addMarker) },
      addComment: { before: median(before.addComment), after: median(after.addComment) },
      review: { before: median(before.review), after: median(after.review) },
      seenByFreshWindow: [...Array(runs.after).keys()].every((i) => labels.has(`After ${i}`) && bodies.includes(`After ${i}`))
    });
  }
  baseline.close();
  await idb_delete('lorvek.bench.baseline');
  return results;
}

(globalThis as { __localModeBench?: typeof run }).__localModeBench = run;
