/** Runs inside Chromium: GET groups/{id}/sessions over a group of 300 nights, each with 30 pulls
 * and 8 POVs per pull, against the per-night scans of every pull and POV that its lookup maps avoid. */
import { LocalAdapter } from '../src/lib/local-mode/adapter';
import { seed_database, SEED_GROUP_ID, type LocalDatabase, type LocalSession } from '../src/lib/local-mode/database';
import { DB_KEY, IDB_STORE, SplitStorage, open_local_idb } from '../src/lib/local-mode/storage';
import { median, timed } from './local_mode_page';

// The reference of the whole-request line: the same text, got and parsed bare, under a key of its own
// (local mode moves its own copy into pages on the first request).
const BARE_KEY = 'lorvek.bench.sessions-list.text';

function bare_op<T>(idb: IDBDatabase, mode: IDBTransactionMode, op: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const req = op(idb.transaction(IDB_STORE, mode).objectStore(IDB_STORE));
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function bare_get_parse(idb: IDBDatabase): Promise<unknown> {
  return JSON.parse((await bare_op(idb, 'readonly', (s) => s.get(BARE_KEY))) as string);
}

export interface SessionsListResult {
  sessions: number;
  pulls: number;
  povs: number;
  bytes: number;
  runs: number;
  routeMs: number;
  scanMs: number;
  requestMs: number;
  getParseMs: number;
  states: Record<string, number>;
}

const uuid = (prefix: string, n: number) => `${prefix}-${n.toString(16).padStart(8, '0')}-4a1b-8c2d-${(n * 7919).toString(16).padStart(12, '0')}`;

function raid_archive(nights: number, pullsPerNight: number, povsPerPull: number): LocalDatabase {
  const db = seed_database(Date.parse('2026-03-14T19:30:00.000Z'));
  db.sessions = [];
  let pullNo = 0;
  let povNo = 0;
  for (let s = 0; s < nights; s++) {
    const night = Date.parse('2025-06-01T19:00:00.000Z') + s * 86_400_000;
    const iso = (ms: number) => new Date(ms).toISOString();
    const session: LocalSession = {
      id: uuid('session', s), group_id: SEED_GROUP_ID, owner_id: 'local-user', title: `Night ${s + 1}`, game_key: 'ffxiv',
      description: null, is_public: false, share_token: null, sync_state: 'none', scheduled_for: iso(night), started_at: null,
      ended_at: iso(night + 4 * 3_600_000), started_at_source: 'derived', ended_at_source: 'manual', primary_act_import_id: null,
      favorited_at: null, expires_at: null, quota_evict_at: null, pov_retention: 'all', created_at: iso(night), updated_at: iso(night)
    };
    db.sessions.push(session);
    for (let p = 0; p < pullsPerNight; p++) {
      const start = night + p * 480_000;
      const pull = uuid('pull', pullNo++);
      db.pulls.push({
        id: pull, session_id: session.id, act_import_id: null, encounter_key: 'm5s', title: `Pull ${p + 1}`, sort_order: p,
        pull_index: p + 1, status: p % 7 === 6 ? 'clear' : 'wipe', duration_ms: 420_000, boss_hp_remaining_pct: 30, phase_reached_key: 'p2',
        note: null, tagged_by: null, tagged_at: null, fflogs_report_id: null, fflogs_fight_index: null, started_at: iso(start),
        ended_at: iso(start + 420_000), source: 'act', primary_act_import_id: null, created_at: iso(start)
      });
      for (let v = 0; v < povsPerPull; v++) {
        // Clips of each player's view; on most nights one player aligned them all by hand.
        const aligned = s % 3 !== 0 && v > 0;
        db.videos.push({
          id: uuid('video', povNo++), session_id: session.id, uploader_id: 'local-user', player_name: `Player ${v + 1}`,
          s3_key: `local:/home/raider/Videos/lorvek/night-${s}/pull-${p}-pov-${v}.mp4`, file_size_bytes: 250_000_000, duration_ms: 430_000,
          width: null, height: null, codec: null, state: 'ready', sync_offset_ms: aligned ? -1_000 - v : 0, fight_id: pull,
          captured_at: iso(start - 2_000 - v * 50), take_of: null, take_index: 0, origin: 'file', created_at: iso(start + 430_000),
          ...(aligned ? { sync_offset_manual: true, sync_offset_fight_id: pull, fight_assigned_by: 'manual' } : {})
        });
      }
    }
  }
  return db;
}

export async function run(nights: number, pullsPerNight: number, povsPerPull: number): Promise<SessionsListResult> {
  const db = raid_archive(nights, pullsPerNight, povsPerPull);
  const path = `/api/groups/${SEED_GROUP_ID}/sessions`;
  const storage = new SplitStorage(indexedDB, localStorage);
  const adapter = new LocalAdapter(storage);
  const text = JSON.stringify(db);
  await storage.setItem(DB_KEY, text);
  const idb = await open_local_idb(indexedDB);
  await bare_op(idb, 'readwrite', (s) => s.put(text, BARE_KEY));

  const answer = adapter.route(db, 'GET', path).value as { sync_state: string }[];
  const states: Record<string, number> = {};
  for (const s of answer) states[s.sync_state] = (states[s.sync_state] ?? 0) + 1;

  const runs = 15;
  const route: number[] = [];
  const scan: number[] = [];
  const request: number[] = [];
  const getParse: number[] = [];
  let sink = 0;
  for (let i = 0; i < runs; i++) {
    route.push(await timed(async () => adapter.route(db, 'GET', path)));
    scan.push(
      await timed(async () => {
        for (const s of db.sessions) {
          sink += db.pulls.filter((p) => p.session_id === s.id).length + db.videos.filter((v) => v.session_id === s.id).length;
        }
      })
    );
    if (i < 5) {
      request.push(await timed(() => adapter.request('GET', path)));
      getParse.push(await timed(() => bare_get_parse(idb)));
    }
  }
  await storage.removeItem(DB_KEY);
  await bare_op(idb, 'readwrite', (s) => s.delete(BARE_KEY));
  if (sink < 0) throw new Error('unreachable');
  return {
    sessions: db.sessions.length,
    pulls: db.pulls.length,
    povs: db.videos.length,
    bytes: text.length,
    runs,
    routeMs: median(route),
    scanMs: median(scan),
    requestMs: median(request),
    getParseMs: median(getParse),
    states
  };
}

(globalThis as { __sessionsListBench?: typeof run }).__sessionsListBench = run;
