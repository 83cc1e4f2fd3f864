import { describe, expect, it } from 'vitest';
import { LocalAdapter, MOVE_FAILED_TEXT } from './adapter';
import type { RouteContext } from './clock';
import { normalize_database, seed_database, type LocalDatabase, type LocalRecord } from './database';
import { LocalModeError } from './errors';
import { register_local_video, type LocalVideoLink } from './povs';
import { PAGE_BYTES, STAMP_KEY } from './record_store';
import { route } from './router';
import { DB_KEY, MemoryStorage, PAGED_KEY_PREFIX, SplitStorage, WebStorageOnly, type LocalModeStorage } from './storage';
import { TestProfile, WrappedStorage, fixed_context, rejection, stored_database, stored_rows } from './test_support';

const T0 = Date.parse('2026-03-14T19:30:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();

/** A stored single text of an earlier version: a few raid nights with imported markers, comments,
 * a document and a POV, big enough to fill many pages. */
function history(nights = 4): LocalDatabase {
  const db = seed_database(T0);
  for (let n = 0; n < nights; n++) {
    const session = `session-${n}`;
    db.sessions.push({ ...db.sessions[0], id: session, title: `Night ${n}`, scheduled_for: iso(T0 + n * 86_400_000) });
    db.actImports.push({ id: `act-${n}`, group_id: 'local-static', session_id: session, uploaded_by: 'local-user', filename: 'act.log', source_type: 'manual', source_hash: `h${n}`, encounter_count: 25, fight_count: 25, marker_count: 750, sync_point_count: 0, created_at: iso(T0) });
    for (let p = 0; p < 25; p++) {
      db.pulls.push({ id: `pull-${n}-${p}`, session_id: session, act_import_id: `act-${n}`, encounter_key: 'm5s', title: `Pull ${p + 1}`, sort_order: p, pull_index: p + 1, status: p === 24 ? 'clear' : 'wipe', duration_ms: 300_000, started_at: iso(T0 + p * 400_000), ended_at: iso(T0 + p * 400_000 + 300_000), source: 'act', created_at: iso(T0) });
    }
    for (let m = 0; m < 750; m++) {
      db.markers.push({ id: `marker-${n}-${m}`, session_id: session, video_id: null, fight_id: `pull-${n}-${m % 25}`, act_import_id: `act-${n}`, user_id: 'local-user', timestamp_ms: m * 4000, marker_type: m % 9 ? 'ability' : 'death', label: `Ability ${m}`, metadata: { kind: 'cast', confidence: 0.9, source_id: '4000A1B2', source_name: 'Boss', target_id: null, target_name: null }, created_at: iso(T0) });
    }
    db.comments.push({ id: `comment-${n}`, session_id: session, user_id: 'local-user', parent_id: null, timestamp_ms: 1000, body: 'Stack on the north marker — again', created_at: iso(T0), updated_at: iso(T0), edited_at: null });
  }
  db.documents.push({ id: 'document-1', group_id: 'local-static', title: 'Plan', encounter_key: null, encounter_name: null, body: '# Plan\n' + 'Line\n'.repeat(5000), rev: 1, updated_by: 'local-user', updated_by_name: 'Local Player', updated_at: iso(T0), created_at: iso(T0), images: [] });
  // Earlier versions left completed_at out; the move stores the repaired record.
  delete (db.actImports[0] as LocalRecord).completed_at;
  return db;
}

describe('moving the single text of earlier versions into pages', () => {
  it('reads every record back equal, in many pages, and lets the old text go only then', async () => {
    const profile = new TestProfile();
    const legacy = history();
    const text = JSON.stringify(legacy);
    await profile.storage().setItem(DB_KEY, text);
    const expected = normalize_database(JSON.parse(text), T0);

    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context() });
    expect(await adapter.readDb()).toEqual(expected);
    expect(await profile.storage().getItem(DB_KEY)).toBeNull();
    // A reload (new storage object, no copy in memory) reads the same from the rows alone.
    expect(await stored_database(profile.storage())).toEqual(expected);
    const rows = await stored_rows(profile.storage());
    const pages = Object.keys(rows).filter((k) => k.startsWith(`${PAGED_KEY_PREFIX}p.`));
    expect(pages.length).toBeGreaterThan(text.length / PAGE_BYTES / 2);
    expect(Math.max(...pages.map((k) => rows[k]!.length))).toBeLessThan(PAGE_BYTES * 1.6);
    expect((expected.actImports[0] as LocalRecord).completed_at).toBe(iso(T0));
  });

  it('a move cut off before it was made the database leaves the old text, and the next start moves it and clears the rest', async () => {
    const profile = new TestProfile();
    const legacy = history(1);
    await profile.storage().setItem(DB_KEY, JSON.stringify(legacy));
    const cut = new WrappedStorage(profile.storage());
    // The page closes just when the pages are written and read back, before the stamp goes in.
    cut.failWrite = (key) => (key === STAMP_KEY ? new Error('The page went away.') : undefined);
    expect(await rejection(new LocalAdapter(cut, { context: fixed_context() }).readDb())).toMatchObject({ message: 'The page went away.' });
    expect(await profile.storage().getItem(DB_KEY)).toBe(JSON.stringify(legacy));
    const left = Object.keys(await stored_rows(profile.storage())).filter((k) => k.startsWith(PAGED_KEY_PREFIX));
    expect(left.length).toBeGreaterThan(2);

    const next = new LocalAdapter(profile.storage(), { context: fixed_context() });
    expect(await next.readDb()).toEqual(normalize_database(legacy, T0));
    expect(await profile.storage().getItem(DB_KEY)).toBeNull();
    const now = Object.keys(await stored_rows(profile.storage())).filter((k) => k.startsWith(PAGED_KEY_PREFIX));
    expect(now.filter((k) => left.includes(k))).toEqual([]);
  });

  it('a read-back that differs keeps the old text as it was and reports it', async () => {
    const profile = new TestProfile();
    await profile.storage().setItem(DB_KEY, JSON.stringify(history(1)));
    class Garbling extends WrappedStorage {
      async getItems(keys: string[]): Promise<(string | null)[]> {
        const texts = await super.getItems(keys);
        return texts.map((t, i) => (keys[i].includes('/p.') && t ? t.replace('Ability 1"', 'Ability X"') : t));
      }
    }
    const adapter = new LocalAdapter(new Garbling(profile.storage()), { context: fixed_context() });
    expect(await rejection(adapter.readDb())).toMatchObject({ message: MOVE_FAILED_TEXT });
    expect(JSON.parse((await profile.storage().getItem(DB_KEY))!)).toEqual(history(1));
    // The pages it wrote are dropped again; nothing names them.
    expect(Object.keys(await stored_rows(profile.storage())).filter((k) => k.startsWith(PAGED_KEY_PREFIX))).toEqual([]);
  });

  it('sets an unreadable paged store aside whole, never deleting it, and starts fresh', async () => {
    const earlier = new MemoryStorage();
    await new LocalAdapter(earlier, { context: fixed_context() }).request('PATCH', '/api/users/me', { username: 'Before' });
    // The same rows met by a page with no copy in memory, one row broken.
    const storage = new MemoryStorage();
    for (const [k, v] of earlier.map) storage.map.set(k, v);
    storage.setItem(storage.listKeys(`${PAGED_KEY_PREFIX}h.`)[0], '{"user": broken');
    const before = Object.fromEntries(storage.listKeys(PAGED_KEY_PREFIX).map((k) => [k, storage.getItem(k)]));
    const told: string[] = [];
    const adapter = new LocalAdapter(storage, { context: fixed_context(), onKeptAside: (n) => told.push(n.key) });
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
    await adapter.request('PATCH', '/api/users/me', { username: 'Fresh' });
    expect(told).toHaveLength(1);
    expect(JSON.parse(storage.getItem(told[0])!)).toEqual({ paged: before });
    expect((await stored_database(storage)).user.username).toBe('Fresh');
  });
});

describe('two windows over one profile', () => {
  it('each request sees what the other window stored, and overlapping writes both land', async () => {
    const profile = new TestProfile();
    const a = new LocalAdapter(profile.storage(), { context: fixed_context() });
    const b = new LocalAdapter(profile.storage(), { context: fixed_context(T0 + 1) });
    await profile.storage().setItem(DB_KEY, JSON.stringify(history(2)));
    const session = 'session-1';
    expect(((await b.request('GET', `/api/sessions/${session}/markers`)) as unknown[]).length).toBe(750);

    const mine = (await a.request('POST', `/api/sessions/${session}/markers`, { label: 'from A', marker_type: 'custom' })) as LocalRecord;
    const seen = (await b.request('GET', `/api/sessions/${session}/markers`)) as LocalRecord[];
    expect(seen.map((m) => m.id)).toContain(mine.id);

    // B's copy is behind A's next write when B writes: B runs again on the stored state.
    await a.request('POST', `/api/sessions/${session}/comments`, { body: 'A says' });
    await b.request('POST', `/api/sessions/${session}/comments`, { body: 'B says' });
    await a.request('PATCH', '/api/users/me', { username: 'Renamed in A' });
    await b.request('DELETE', `/api/sessions/${session}/markers/${mine.id}`);
    const stored = await stored_database(profile.storage());
    expect(stored.comments.filter((c) => c.session_id === session).map((c) => c.body)).toEqual(['Stack on the north marker — again', 'A says', 'B says']);
    expect(stored.markers.some((m) => m.id === mine.id)).toBe(false);
    expect(stored.user.username).toBe('Renamed in A');
    expect(await a.readDb()).toEqual(stored);
    expect(await b.readDb()).toEqual(stored);
  });
  it('a burst of requests shares one check of the stamp, and nothing made after another window stored misses it', async () => {
    const profile = new TestProfile();
    const stampReads = { n: 0 };
    // Counts every read that asks for the stamp, the check each request would make on its own.
    class Counting extends WrappedStorage {
      async getItems(keys: string[]) {
        if (keys.includes(STAMP_KEY)) stampReads.n++;
        return super.getItems(keys);
      }
    }
    const a = new LocalAdapter(new Counting(profile.storage()), { context: fixed_context() });
    const b = new LocalAdapter(profile.storage(), { context: fixed_context(T0 + 1) });
    await profile.storage().setItem(DB_KEY, JSON.stringify(history(2)));
    const session = 'session-1';
    await a.request('GET', '/api/auth/me');

    stampReads.n = 0;
    const burst = await Promise.all(Array.from({ length: 10 }, () => a.request('GET', `/api/sessions/${session}/markers`)));
    expect(stampReads.n).toBe(1);
    expect(new Set(burst.map((r) => (r as unknown[]).length)).size).toBe(1);

    // B stores while A's next burst is queued: what A is asked after B's write sees it.
    const before = a.request('GET', `/api/sessions/${session}/markers`);
    const theirs = (await b.request('POST', `/api/sessions/${session}/markers`, { label: 'from B', marker_type: 'custom' })) as LocalRecord;
    await before;
    const after = (await a.request('GET', `/api/sessions/${session}/markers`)) as LocalRecord[];
    expect(after.map((m) => m.id)).toContain(theirs.id);

    // A's own write confirms its copy for what was asked before it; a later write by B is seen by
    // A's next request, and A's write on a copy B has moved past runs again on the stored state.
    await a.request('POST', `/api/sessions/${session}/comments`, { body: 'A says' });
    stampReads.n = 0;
    await b.request('POST', `/api/sessions/${session}/comments`, { body: 'B says' });
    await a.request('POST', `/api/sessions/${session}/comments`, { body: 'A again' });
    const stored = await stored_database(profile.storage());
    expect(stored.comments.filter((c) => c.session_id === session).map((c) => c.body).slice(-3)).toEqual(['A says', 'B says', 'A again']);
    expect(stampReads.n).toBeGreaterThan(0);
    expect(await a.readDb()).toEqual(stored);
  });
});

describe('a write is whole or not at all', () => {
  it('a transaction that fails halfway stores none of its rows', async () => {
    const profile = new TestProfile();
    const storage = profile.storage();
    await storage.writeItems({ set: [[`${PAGED_KEY_PREFIX}a`, 'old a']], remove: [] });
    const halfway = storage.writeItems({
      set: [
        [`${PAGED_KEY_PREFIX}a`, 'new a'],
        [`${PAGED_KEY_PREFIX}b`, 'new b'],
        // A value the store cannot hold fails the put after the first two were made.
        [`${PAGED_KEY_PREFIX}c`, (() => undefined) as unknown as string]
      ],
      remove: []
    });
    await expect(halfway).rejects.toBeTruthy();
    expect(await storage.getItems([`${PAGED_KEY_PREFIX}a`, `${PAGED_KEY_PREFIX}b`])).toEqual(['old a', null]);
  });

  it('a guard that no longer holds writes nothing', async () => {
    const storage = new TestProfile().storage();
    await storage.writeItems({ set: [[STAMP_KEY, 's:1']], remove: [] });
    expect(await storage.writeItems({ set: [[`${PAGED_KEY_PREFIX}x`, 'x']], remove: [STAMP_KEY] }, { key: STAMP_KEY, value: 's:0' })).toBe(false);
    expect(await storage.getItems([STAMP_KEY, `${PAGED_KEY_PREFIX}x`])).toEqual(['s:1', null]);
  });
});

/** The single-text cycle of earlier versions, as the reference: parse, route, write the whole text. */
function reference(start: string, ctx: RouteContext) {
  let text = start;
  const run = (handle: (db: LocalDatabase) => { value: unknown; mutated: boolean }) => {
    const db = normalize_database(JSON.parse(text), ctx.now());
    const result = handle(db);
    if (result.mutated) text = JSON.stringify(db);
    return JSON.parse(JSON.stringify(result.value ?? null));
  };
  return {
    request: (method: string, path: string, body?: unknown) => run((db) => route(db, method, path, body, ctx)),
    register: (link: LocalVideoLink) => run((db) => ({ value: register_local_video(db, link, ctx), mutated: true })),
    db: () => normalize_database(JSON.parse(text), ctx.now())
  };
}

type Caller = (method: string, path: string, body?: unknown) => Promise<unknown>;

/** A raid night of requests the screens make, with refusals among them. Each reply, or the refusal's
 * status and text, goes into the log. */
async function night(call: Caller, register: (link: LocalVideoLink) => Promise<unknown>): Promise<unknown[]> {
  const log: unknown[] = [];
  const step = async (method: string, path: string, body?: unknown) => {
    try {
      const reply = await call(method, path, body);
      log.push(reply);
      return reply as Record<string, unknown> & { id: string };
    } catch (err) {
      if (!(err instanceof LocalModeError)) throw err;
      log.push({ status: err.status, message: err.message });
      return null;
    }
  };
  const session = (await step('POST', '/api/groups/local-static/sessions', { title: 'Prog night', scheduled_for: iso(T0) }))!.id;
  const s = `/api/sessions/${session}`;
  const init = (await step('POST', `${s}/act-imports/initiate`, { filename: 'Network_1.log', source_type: 'manual', source_hash: 'abc' }))!;
  const imp = (init.import as { id: string }).id;
  const fights = Array.from({ length: 25 }, (_, i) => ({ title: `Pull ${i + 1}`, started_at: iso(T0 + i * 400_000), ended_at: iso(T0 + i * 400_000 + 300_000), zone_id: null, zone_name: null }));
  await step('POST', `${s}/act-imports/${imp}/fights`, { fights });
  const markers = Array.from({ length: 750 }, (_, i) => ({ timestamp: iso(T0 + i * 13_000), encounter_index: i % 25, marker_type: 'ability', kind: 'cast', label: `Ability ${i}`, confidence: 0.9, source_name: 'Boss', metadata: { ability_id: i } }));
  await step('POST', `${s}/act-imports/${imp}/markers`, { markers, replace_existing: true });
  await step('POST', `${s}/act-imports/${imp}/sync-points`, { sync_points: [{ timestamp: iso(T0 + 1000), kind: 'pull_start', label: 'Start', confidence: 1 }], replace_existing: true });
  const done = (await step('POST', `${s}/act-imports/${imp}/complete`, { encounter_count: 25 }))!;
  const pulls = done.fights as { id: string }[];
  // Imported again: the old markers go, the new ones come.
  await step('POST', `${s}/act-imports/${imp}/markers`, { markers: markers.slice(0, 300), replace_existing: true });
  await register({ sessionId: session, memberUserId: 'local-user', playerName: 'Me', filePath: '/home/me/Videos/a.mp4', sizeBytes: 1000, capturedAt: iso(T0 - 5000), durationMs: 9_000_000, exists: true }).then(
    (r) => log.push(r),
    (err) => log.push({ message: (err as Error).message })
  );
  const marker = (await step('POST', `${s}/markers`, { label: 'Tank swap late', marker_type: 'custom', fight_id: pulls[3].id, timestamp_ms: 5000 }))!;
  const comment = (await step('POST', `${s}/comments`, { body: '  Spread earlier  ', timestamp_ms: 62_000 }))!;
  await step('POST', `${s}/comments`, { body: 'Agreed', parent_id: comment.id, timestamp_ms: 62_000 });
  await step('PATCH', `${s}/comments/${comment.id}`, { body: 'Spread earlier, west' });
  await step('POST', `${s}/comments`, { body: '   ' });
  await step('PATCH', `${s}/pulls/${pulls[2].id}`, { status: 'clear', note: 'Finally' });
  await step('GET', `${s}/pulls/${pulls[2].id}/nothing-here`);
  await step('DELETE', `${s}/markers/${marker.id}`);
  const doc = (await step('POST', '/api/groups/local-static/documents', { title: 'M5S plan', body: '# Plan', encounter_key: 'm5s' }))!;
  await step('PUT', `/api/documents/${doc.id}`, { body: '# Plan\nv2', expected_rev: doc.rev });
  await step('PUT', `/api/documents/${doc.id}`, { body: '# stale', expected_rev: doc.rev });
  await step('PATCH', '/api/users/me', { username: 'Raid Lead', timezone: 'Europe/Lisbon' });
  await step('PATCH', '/api/groups/local-static/members/local-user', { character_name: 'Tank Main' });
  for (const path of [s, `${s}/pulls`, `${s}/videos?include=windows`, `${s}/markers`, `${s}/comments`, `${s}/act-sync-points`, `${s}/documents`, '/api/groups/local-static', '/api/groups/local-static/sessions', '/api/library/timeline?date=' + encodeURIComponent(iso(T0)), '/api/auth/me']) {
    await step('GET', path);
  }
  await step('DELETE', `${s}/pulls/${pulls[0].id}`);
  await step('DELETE', `/api/documents/${doc.id}`);
  await step('DELETE', `/api/sessions/local-session-20260314`);
  await step('GET', '/api/groups/local-static/sessions');
  return log;
}

describe('the paged store answers as the single text did', () => {
  it('gives the same replies, refusals and stored database over a whole night of requests', async () => {
    const start = JSON.stringify(history(2));
    const ref = reference(start, fixed_context());
    const expectedLog = await night(
      async (m, p, b) => ref.request(m, p, b),
      async (link) => ref.register(link)
    );

    const profile = new TestProfile();
    await profile.storage().setItem(DB_KEY, start);
    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context() });
    const log = await night(
      (m, p, b) => adapter.request(m, p, b),
      (link) => adapter.registerLocalVideo(link)
    );
    expect(log).toEqual(expectedLog);
    expect(log.filter((e) => typeof e === 'object' && e !== null && 'status' in e && !('id' in e)).length).toBeGreaterThan(2);
    expect(await stored_database(profile.storage())).toEqual(ref.db());
    expect(await adapter.readDb()).toEqual(ref.db());
  });

  it.each([
    ['memory', () => new MemoryStorage()],
    ['IndexedDB', () => new SplitStorage(new TestProfile().idb, new MemoryStorage())]
  ] as [string, () => LocalModeStorage][])('keeps a refused request from changing the copy (%s)', async (_name, make) => {
    const storage = make();
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    class Half extends LocalAdapter {
      route(db: LocalDatabase, method: string, path: string, body?: unknown) {
        if (path !== '/api/test/half') return super.route(db, method, path, body);
        db.markers.push({ id: 'ghost' });
        db.sessions[0].title = 'Ghost title';
        db.members['local-static'].push({ user_id: 'ghost' } as never);
        db.comments = [{ id: 'ghost comment' }];
        throw new LocalModeError(409, 'No.');
      }
    }
    await adapter.request('POST', `/api/sessions/${(await adapter.readDb()).sessions[0].id}/comments`, { body: 'kept' });
    const before = await adapter.readDb();
    await expect(new Half(storage, { context: fixed_context() }).request('POST', '/api/test/half')).rejects.toMatchObject({ status: 409 });
    expect(await adapter.readDb()).toEqual(before);
    expect(await stored_database(storage)).toEqual(before);
  });

  it('stores exactly what a handler left when it removes, inserts, reorders and moves records across pages', async () => {
    // The same changes on a plain database give the expected result.
    const changes = (db: LocalDatabase) => {
      db.markers.splice(400, 700, { id: 'inserted', label: 'in the middle' });
      db.markers[1500].label = 'edited in place';
      (db.markers[10].metadata as Record<string, unknown>).confidence = 0.1;
      const moved = db.markers.splice(5, 1)[0];
      db.comments.push(moved);
      db.pulls.sort((a, b) => String(b.id).localeCompare(String(a.id)));
      db.syncPoints = db.markers.filter((m) => String(m.label).endsWith('7'));
      db.members['local-static'][0].character_name = 'Moved';
      return { value: null, mutated: true };
    };
    class Changing extends LocalAdapter {
      route(db: LocalDatabase, method: string, path: string, body?: unknown) {
        return path === '/api/test/change' ? changes(db) : super.route(db, method, path, body);
      }
    }
    const profile = new TestProfile();
    await profile.storage().setItem(DB_KEY, JSON.stringify(history(3)));
    const adapter = new Changing(profile.storage(), { context: fixed_context() });
    const expected = await adapter.readDb();
    changes(expected);
    await adapter.request('POST', '/api/test/change');
    const plain = JSON.parse(JSON.stringify(expected));
    expect(await adapter.readDb()).toEqual(plain);
    expect(await stored_database(profile.storage())).toEqual(plain);
    // The next change starts from the stored pages, not from anything left in memory.
    await adapter.request('POST', '/api/sessions/session-2/comments', { body: 'next' });
    expect((await stored_database(profile.storage())).comments.at(-1)).toMatchObject({ body: 'next' });
    expect((await stored_database(profile.storage())).markers).toEqual(plain.markers);
  });

  it('without IndexedDB, keeps the pages in browser storage and undoes a write that runs out of room', async () => {
    class Tight extends MemoryStorage {
      room = Infinity;
      setItem(key: string, value: string): void {
        if (this.room-- <= 0) throw new DOMException('full', 'QuotaExceededError');
        super.setItem(key, value);
      }
    }
    const web = new Tight();
    const adapter = new LocalAdapter(new WebStorageOnly(web), { context: fixed_context() });
    const session = (await adapter.readDb()).sessions[0].id;
    await adapter.request('POST', `/api/sessions/${session}/comments`, { body: 'fits' });
    const before = new Map(web.map);
    web.room = 2;
    await expect(adapter.request('POST', `/api/sessions/${session}/comments`, { body: 'does not fit' })).rejects.toMatchObject({ status: 507 });
    expect(web.map).toEqual(before);
    web.room = Infinity;
    expect(((await adapter.request('GET', `/api/sessions/${session}/comments`)) as unknown[]).length).toBe(1);
    expect((await stored_database(new WebStorageOnly(web))).comments.map((c) => c.body)).toEqual(['fits']);
  });
});
