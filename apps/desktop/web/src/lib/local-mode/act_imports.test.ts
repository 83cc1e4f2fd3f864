import { describe, expect, it } from 'vitest';
import { fight_of_import } from './act_imports';
import { LocalAdapter } from './adapter';
import { MemoryStorage } from './storage';
import { fixed_context, refusal, routed } from './test_support';

const T0 = Date.parse('2026-03-14T20:00:00.000Z');
const at = (s: number) => new Date(T0 + s * 1000).toISOString();

function importing() {
  const r = routed();
  const base = `/api/sessions/${r.session}/act-imports`;
  const start = (body: unknown = { filename: 'Network_1.log', source_type: 'file', source_hash: 'abc' }) => r.result('POST', `${base}/initiate`, body);
  const step = (id: string, name: string, body: unknown) => r.call('POST', `${base}/${id}/${name}`, body);
  const fights = (id: string, list: unknown[]) => step(id, 'fights', { fights: list });
  return { ...r, base, start, step, fights };
}

describe('fight_of_import', () => {
  const three = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  it.each([
    [three, null, 'c'],
    [three, 2, 'b'],
    [three, 0, 'a'],
    [three, 9, 'c'],
    [[], 1, null]
  ])('%j at %s', (fights, index, id) => {
    expect(fight_of_import(fights, index)?.id ?? null).toBe(id);
  });
});

describe('starting an import', () => {
  it('dedupes a completed log by its hash and throws an unfinished one away with all that hung from it', () => {
    const a = importing();
    const first = a.start();
    expect(first.mutated).toBe(true);
    const imp = (first.value as { import: { id: string } }).import;
    expect(first.value).toMatchObject({ already_imported: false, import: { filename: 'Network_1.log', source_type: 'file', source_hash: 'abc', completed_at: null, group_id: a.group } });
    a.fights(imp.id, [{ title: 'Fight', started_at: at(0), ended_at: at(60) }]);
    const pull = a.db.pulls[0];
    a.step(imp.id, 'markers', { markers: [{ timestamp: at(5), marker_type: 'death', label: 'x' }] });
    // What the user hung on the imported pull goes the way any removed pull's things go.
    a.call('POST', `/api/sessions/${a.session}/markers`, { label: 'mine', marker_type: 'custom', fight_id: pull.id });
    a.db.videos.push({ id: 'video-1', session_id: a.session, fight_id: pull.id, fight_assigned_by: 'manual' });

    const again = a.start();
    const second = (again.value as { import: { id: string } }).import;
    expect(second.id).not.toBe(imp.id);
    expect(a.db.actImports.map((i) => i.id)).toEqual([second.id]);
    expect([a.db.pulls, a.db.markers]).toEqual([[], []]);
    expect(a.db.videos[0]).toMatchObject({ fight_id: null, fight_assigned_by: 'auto' });

    a.step(second.id, 'complete', { encounter_count: 1 });
    const third = a.start();
    expect(third).toEqual({ value: { import: a.db.actImports[0], already_imported: true }, mutated: false });
  });

  it('gives a log sent without a hash a hash id no later start can match', () => {
    const a = importing();
    const one = (a.start({}).value as { import: Record<string, unknown> }).import;
    const two = (a.start({}).value as { import: Record<string, unknown> }).import;
    expect(one).toMatchObject({ filename: 'act.log', source_type: 'manual' });
    expect(String(one.source_hash)).toMatch(/^hash-/);
    expect(one.source_hash).not.toBe(two.source_hash);
    expect(a.db.actImports).toHaveLength(2);
  });
});

describe('the steps of an import', () => {
  function started() {
    const a = importing();
    const id = ((a.start().value as { import: { id: string } }).import).id;
    return { ...a, id };
  }

  it('counts fights across calls and keeps their zone and place, with the encounter the log names, never the group\'s own', () => {
    const a = started();
    expect(a.fights(a.id, [{ title: ' Dancing Green ', started_at: at(0), ended_at: at(300), zone_id: 1256, zone_name: 'AAC' }])).toEqual({ inserted: 1 });
    expect(a.fights(a.id, [{ title: '', started_at: at(400) }])).toEqual({ inserted: 2 });
    expect(a.fights(a.id, [{ title: 'Pull 3 · 7th Cohort Optio', started_at: at(500) }])).toEqual({ inserted: 3 });
    expect(a.db.pulls.map((p) => [p.title, p.pull_index, p.sort_order, p.source, p.duration_ms, p.encounter_key, p.territory_id, p.territory_name])).toEqual([
      ['Dancing Green', 1, 0, 'act', 300_000, 'm5s', 1256, 'AAC'],
      ['Pull 2', 2, 1, 'act', null, null, undefined, undefined],
      ['Pull 3 · 7th Cohort Optio', 3, 2, 'act', null, null, undefined, undefined]
    ]);
    expect(a.db.actImports[0].fight_count).toBe(3);
  });

  it('hangs markers and sync points from the fight their encounter became, measured from its start', () => {
    const a = started();
    // Encounters 1 and 3 became fights; encounter 2 did not.
    const markers = [
      { timestamp: at(110), encounter_index: 3, marker_type: 'death', label: 'Tank died', kind: 'death', confidence: 'high', source_id: '1', metadata: { job: 'WAR', kind: 'override' } },
      { timestamp: at(50), encounter_index: 3, marker_type: 'phase', label: 'early', kind: 'phase', confidence: 'low' },
      { timestamp: at(70), encounter_index: 2, marker_type: 'phase', label: 'no fight', kind: 'phase', confidence: 'low' }
    ];
    expect(a.step(a.id, 'markers', { markers: [markers[0]] })).toEqual({ inserted: 1 });
    expect(a.db.markers[0]).toMatchObject({ fight_id: null, timestamp_ms: 0 });
    a.fights(a.id, [{ title: 'one', started_at: at(0), encounter_index: 1 }, { title: 'two', started_at: at(100), encounter_index: 3 }]);
    expect(a.db.pulls.map((p) => p.act_encounter_index)).toEqual([1, 3]);
    expect(a.step(a.id, 'markers', { markers, replace_existing: true })).toEqual({ inserted: 3 });
    const [first, second] = a.db.pulls.map((p) => p.id);
    expect(a.db.markers.map((m) => [m.fight_id, m.timestamp_ms])).toEqual([[second, 10_000], [second, 0], [null, 0]]);
    expect(a.db.markers[0].metadata).toEqual({ kind: 'override', confidence: 'high', source_id: '1', source_name: null, target_id: null, target_name: null, job: 'WAR' });
    expect(a.db.actImports[0].marker_count).toBe(3);

    const points = [
      { timestamp: at(130), kind: 'engage', label: 'go', confidence: 'high' },
      { timestamp: at(5), encounter_index: 1 },
      { timestamp: at(101), encounter_index: 2 }
    ];
    expect(a.step(a.id, 'sync-points', { sync_points: points })).toEqual({ inserted: 3 });
    expect(a.call('GET', `/api/sessions/${a.session}/act-sync-points`).map((s: Record<string, unknown>) => [s.fight_id, s.encounter_index, s.fight_offset_ms, s.timestamp_ms])).toEqual([
      [second, null, 30_000, T0 + 130_000],
      [first, 1, 5_000, T0 + 5_000],
      [null, 2, null, T0 + 101_000]
    ]);
    for (const [step, body] of [
      ['markers', { markers: [{ timestamp: at(1), encounter_index: Infinity }] }],
      ['fights', { fights: [{ title: 'ok', started_at: at(300) }, { title: 'bad', started_at: at(400), encounter_index: Infinity }] }]
    ] as const) {
      expect(refusal(() => a.step(a.id, step, body))).toEqual({ status: 400, message: 'encounter_index must be a finite number' });
    }
    // Checked before anything is stored.
    expect(a.db.pulls).toHaveLength(2);
  });

  it('files markers sent without an index by their time, and none outside every fight', () => {
    const a = started();
    a.fights(a.id, [
      { title: 'one', started_at: at(0), ended_at: at(60) },
      { title: 'two', started_at: at(100), ended_at: at(200) }
    ]);
    const mark = (t: number) => ({ timestamp: at(t), marker_type: 'phase', label: String(t), kind: 'phase', confidence: 'low' });
    a.step(a.id, 'markers', { markers: [mark(30), mark(60), mark(80), mark(150), mark(250)] });
    const [one, two] = a.db.pulls.map((p) => p.id);
    expect(a.db.markers.map((m) => [m.label, m.fight_id, m.timestamp_ms])).toEqual([
      ['30', one, 30_000],
      ['60', one, 60_000],
      ['80', null, 0],
      ['150', two, 50_000],
      ['250', null, 0]
    ]);
  });

  it('drops positions and events that have no fight and counts only what it keeps', () => {
    const a = started();
    expect(a.step(a.id, 'positions', { samples: [{ fight_offset_ms: 1, x: 1, y: 2 }] })).toEqual({ inserted: 0 });
    a.fights(a.id, [{ title: 'one', started_at: at(0) }]);
    expect(a.step(a.id, 'positions', { samples: [{ actor_id: 'a', actor_kind: 'player', fight_offset_ms: 1, x: 1, y: 2 }, { fight_offset_ms: 2, x: 0, y: 0, heading: 1.5 }] })).toEqual({ inserted: 2 });
    expect(a.step(a.id, 'positions', { samples: [{ fight_offset_ms: 3, x: 0, y: 0 }], replace_existing: true })).toEqual({ inserted: 1 });
    expect(a.db.positions).toEqual([expect.objectContaining({ fight_offset_ms: 3, z: null, heading: null, group_member_id: null, fight_id: a.db.pulls[0].id })]);
    expect(a.step(a.id, 'mechanic-events', { events: [{ fight_offset_ms: 9, ability_name: 'Cleave' }] })).toEqual({ inserted: 1, skipped: 0 });
    expect(a.db.mechanicEvents[0]).toMatchObject({ mechanic_kind: 'ignore', duration_ms: 0, ability_name: 'Cleave', ability_id: null, metadata: null });
    expect(refusal(() => a.step(a.id, 'positions', { samples: [{ fight_offset_ms: 1, x: Number.NaN, y: 0 }] }))).toEqual({ status: 400, message: 'x must be a finite number' });
    expect(a.db.positions).toHaveLength(1);
  });

  it('completes with recounts, again on each call', () => {
    const a = started();
    a.fights(a.id, [{ title: 'one', started_at: at(0), ended_at: at(10) }]);
    a.step(a.id, 'markers', { markers: [{ timestamp: at(1) }] });
    const done = a.step(a.id, 'complete', { encounter_count: 3 });
    expect(done).toMatchObject({ import: { encounter_count: 3, fight_count: 1, marker_count: 1, sync_point_count: 0, completed_at: at(-1800) }, marker_count: 1, sync_point_count: 0 });
    expect(Object.keys(done.fights[0])).toEqual(['id', 'session_id', 'act_import_id', 'title', 'sort_order', 'started_at', 'ended_at', 'source', 'created_at']);
    a.ctx.advance(5_000);
    expect(a.step(a.id, 'complete', {}).import).toMatchObject({ encounter_count: 3, completed_at: at(-1795) });
  });

  it('gives each fight the outcome the log marked on it: a clear over a wipe, none without either', () => {
    const a = started();
    a.fights(a.id, [0, 100, 200].map((s, i) => ({ title: `f${i}`, started_at: at(s), ended_at: at(s + 50) })));
    const mark = (s: number, marker_type: string) => ({ timestamp: at(s), marker_type, label: marker_type, kind: marker_type, confidence: 'high' });
    a.step(a.id, 'markers', { markers: [mark(40, 'wipe'), mark(120, 'wipe'), mark(140, 'clear'), mark(210, 'death')] });
    a.step(a.id, 'complete', {});
    expect(a.db.pulls.map((p) => p.status)).toEqual(['wipe', 'clear', null]);
  });

  it.each([
    ['GET', '', 'ACT import not found.'],
    ['POST', '/nope/fights', 'ACT import not found.'],
    ['GET', '/IMPORT/fights', 'ACT import endpoint not implemented locally.'],
    ['POST', '/IMPORT/unknown', 'ACT import endpoint not implemented locally.'],
    ['POST', '/IMPORT', 'ACT import endpoint not implemented locally.']
  ])('%s act-imports%s answers 404 "%s"', (method, rest, message) => {
    const a = started();
    expect(refusal(() => a.call(method, `${a.base}${rest.replace('IMPORT', a.id)}`, {}))).toEqual({ status: 404, message });
  });

  it('finds an import only within its own session', () => {
    const a = started();
    const other = a.call('POST', `/api/groups/${a.group}/sessions`, { title: 'Other' }).id;
    expect(refusal(() => a.call('POST', `/api/sessions/${other}/act-imports/${a.id}/complete`, {}))).toEqual({ status: 404, message: 'ACT import not found.' });
  });
});

describe('storing an import through the paged store', () => {
  it("a first upload of markers and sync points adds pages of its own and leaves the session's other pages unwritten", async () => {
    const storage = new MemoryStorage();
    const written: string[][] = [];
    const write = storage.writeItems.bind(storage);
    storage.writeItems = (changes, guard) => (written.push(changes.set.map(([k]) => k)), write(changes, guard));
    const adapter = new LocalAdapter(storage, { context: fixed_context(T0) });
    const db = await adapter.readDb();
    const sid = db.sessions[0].id as string;
    // The session's own markers: several pages of them.
    for (let i = 0; i < 3000; i++) db.markers.push({ id: `own-${i}`, session_id: sid, fight_id: null, act_import_id: null, timestamp_ms: i, marker_type: 'death', label: `Own marker ${i}` });
    await adapter.writeDb(db);
    const base = `/api/sessions/${sid}/act-imports`;
    const started = (await adapter.request('POST', `${base}/initiate`, { filename: 'n.log', source_hash: 'h1' })) as { import: { id: string } };
    const id = started.import.id;
    await adapter.request('POST', `${base}/${id}/fights`, { fights: [{ title: 'Pull 1', started_at: at(0), ended_at: at(600) }] });
    const pages = () => [...storage.map.keys()].filter((k) => k.includes('/p.'));
    expect(pages().length).toBeGreaterThan(6);
    written.length = 0;
    const markers = Array.from({ length: 50 }, (_, i) => ({ timestamp: at(i), encounter_index: null, marker_type: 'ability', label: `Cast ${i}` }));
    await adapter.request('POST', `${base}/${id}/markers`, { markers, replace_existing: true });
    await adapter.request('POST', `${base}/${id}/sync-points`, { sync_points: [{ timestamp: at(1), kind: 'engage', label: 'Engage!' }], replace_existing: true });
    // Each takes the last page of its list and the import's record; the other pages stand as stored.
    expect(written.map((keys) => keys.filter((k) => k.includes('/p.')).length)).toEqual([2, 2]);
    const after = await adapter.readDb();
    expect(after.markers.filter((m) => m.act_import_id === id)).toHaveLength(50);
    expect(after.markers.filter((m) => m.act_import_id === null)).toHaveLength(3000);
    // Sent again, the import's markers are replaced, not doubled.
    await adapter.request('POST', `${base}/${id}/markers`, { markers: markers.slice(0, 10), replace_existing: true });
    expect((await adapter.readDb()).markers.filter((m) => m.act_import_id === id)).toHaveLength(10);
  });
});
