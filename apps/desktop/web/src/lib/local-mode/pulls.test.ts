import { describe, expect, it } from 'vitest';
import { refusal, routed } from './test_support';

const T0 = Date.parse('2026-03-14T20:00:00.000Z');
const at = (minutes: number, ms = 0) => new Date(T0 + minutes * 60_000 + ms).toISOString();

/** A seeded night plus a night of the "generic" game, whose segment noun is "attempt". */
function nights() {
  const r = routed();
  const generic = r.call('POST', '/api/groups', { name: 'Other' });
  const other = r.call('POST', `/api/groups/${generic.id}/sessions`, { title: 'Tuesday' });
  return { ...r, generic: other.id as string };
}

describe('adding a pull by hand', () => {
  it.each([
    ['ffxiv', { title: '  ' }, 'A pull needs a title'],
    ['generic', { title: '' }, 'An attempt needs a title'],
    ['ffxiv', { title: 'x', status: 'success' }, 'Unsupported segment status for this game: success'],
    ['generic', { title: 'x', status: 'wipe' }, 'Unsupported segment status for this game: wipe'],
    ['ffxiv', { title: 'x', duration_ms: 0 }, "A pull's length must be more than zero"],
    ['generic', { title: 'x', duration_ms: 86_400_001 }, 'That attempt is longer than a day; check the units'],
    ['ffxiv', { title: 'x', duration_ms: Number.NaN }, 'duration_ms must be a finite number'],
    ['ffxiv', { title: 'x', boss_hp_remaining_pct: Infinity }, 'boss_hp_remaining_pct must be a finite number'],
    ['ffxiv', { title: 'x', ended_at: at(1) }, 'A pull with an end needs a start'],
    ['generic', { title: 'x', started_at: at(2), ended_at: at(1) }, 'An attempt cannot end before it starts']
  ])('%s %o is refused with 400 "%s"', (game, body, message) => {
    const r = nights();
    const id = game === 'ffxiv' ? r.session : r.generic;
    const before = JSON.stringify(r.db);
    expect(refusal(() => r.call('POST', `/api/sessions/${id}/pulls`, body))).toEqual({ status: 400, message });
    expect(JSON.stringify(r.db)).toBe(before);
  });

  it('files the pull by its start among the others, with no pull_index and the tag of a status', () => {
    const r = routed();
    // Replies are the stored records here (the adapter copies them), so `late` shows its renumbering.
    const late = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: ' Late ', started_at: at(10), ended_at: at(12) });
    const early = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'Early', started_at: at(1), status: 'wipe' });
    expect(late).toMatchObject({ title: 'Late', sort_order: 1, pull_index: null, duration_ms: 120_000, encounter_key: 'm5s', source: 'manual', tagged_by: null });
    expect(early).toMatchObject({ sort_order: 0, pull_index: null, status: 'wipe', tagged_by: 'local-user', duration_ms: null });
    expect(r.call('GET', `/api/sessions/${r.session}/pulls`).map((p: { title: string }) => p.title)).toEqual(['Early', 'Late']);
  });
});

describe('tagging a pull', () => {
  it.each([
    ['a status outside the game’s list', { status: 'success' }, { status: 'success' }],
    ['a length of zero or less', { duration_ms: -5 }, { duration_ms: -5 }],
    ['a length over a day', { duration_ms: 90_000_000 }, { duration_ms: 90_000_000 }],
    ['only the keys it carries', { boss_hp_remaining_pct: 12.5 }, { boss_hp_remaining_pct: 12.5, status: 'wipe', note: 'x', duration_ms: 60_000 }]
  ])('takes a tag as sent, without the checks of a new pull: %s', (_name, body, expected) => {
    const r = routed();
    const pull = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'A', started_at: at(0), status: 'wipe', note: 'x', duration_ms: 60_000 });
    const tagged = r.call('PATCH', `/api/sessions/${r.session}/pulls/${pull.id}`, body);
    expect(tagged).toMatchObject({ ...expected, tagged_by: 'local-user' });
    expect(r.db.pulls[0]).toMatchObject(expected);
  });

  it('tags on every PATCH, clears empty texts and leaves times and pulls_changed_at alone', () => {
    const r = routed();
    const pull = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'A', started_at: at(0), note: 'x' });
    r.ctx.advance(5_000);
    const path = `/api/sessions/${r.session}/pulls/${pull.id}`;
    expect(r.call('PATCH', path, {})).toMatchObject({ tagged_by: 'local-user', tagged_at: at(-30, 5_000) });
    const tagged = r.call('PATCH', path, { note: '  ', phase_reached_key: '', status: 'clear', title: 'ignored', started_at: at(9) });
    expect(tagged).toMatchObject({ note: null, phase_reached_key: null, status: 'clear', title: 'A', started_at: at(0) });
    expect(r.db.sessions[0].pulls_changed_at).toBeUndefined();
  });
});

describe('saving the segment editor', () => {
  function editor() {
    const r = routed();
    const s = r.session;
    const a = r.call('POST', `/api/sessions/${s}/pulls`, { title: 'A', started_at: at(0), ended_at: at(5) });
    const b = r.call('POST', `/api/sessions/${s}/pulls`, { title: 'B', started_at: at(10), ended_at: at(15) });
    const save = (ranges: unknown[], expected: unknown = null) =>
      r.call('PUT', `/api/sessions/${s}/pulls`, { expected_changed_at: expected, ranges });
    return { ...r, a, b, save };
  }

  it('lets a save through only against the stamp it loaded', () => {
    const e = editor();
    const path = `/api/sessions/${e.session}/pulls`;
    expect(refusal(() => e.call('PUT', path, { ranges: [] }))).toEqual({
      status: 400,
      message: 'Send expected_changed_at: the pulls_changed_at the editor loaded'
    });
    const first = e.save([{ id: e.a.id, started_at: at(0), ended_at: at(5) }, { id: e.b.id, started_at: at(10), ended_at: at(15) }]);
    expect(first.pulls_changed_at).toBe(at(-30));
    e.ctx.advance(1_000);
    const second = e.save([{ id: e.a.id, started_at: at(1), ended_at: at(5) }, { id: e.b.id, started_at: at(10), ended_at: at(15) }], first.pulls_changed_at);
    expect(refusal(() => e.save([], first.pulls_changed_at))).toEqual({
      status: 409,
      message: 'The pulls changed while you were editing; reload them and try again'
    });
    expect(second.pulls.map((p: { started_at: string }) => p.started_at)).toEqual([at(1), at(10)]);
    e.db.sessions[0].pulls_commit_mode = 'cut';
    expect(refusal(() => e.save([], second.pulls_changed_at))).toEqual({ status: 409, message: 'This session was cut; local mode cannot edit it' });
  });

  const ms = (n: number) => new Date(T0 + n).toISOString();
  it.each([
    ['touching ranges save', [[0, 5_000], [5_000, 9_000]], null],
    ['one millisecond of overlap', [[0, 5_000], [4_999, 9_000]], 'Pull 1 overlaps Pull 2'],
    ['an end equal to its start', [[3_000, 3_000]], 'Pull 1 ends before it starts'],
    ['no end', [[0, null]], 'Pull 1 needs an end'],
    ['more than a day', [[0, 86_400_001]], 'Pull 1 is longer than a day'],
    ['ranges sorted by start before the checks', [[600_000, 700_000], [0, 5_000], [4_000, 8_000]], 'Pull 1 overlaps Pull 2']
  ])('%s', (_, spans, message) => {
    const e = editor();
    const ranges = (spans as [number, number | null][]).map(([from, to]) => ({ started_at: ms(from), ended_at: to === null ? null : ms(to) }));
    const kept = [{ id: e.a.id, started_at: at(40), ended_at: at(41) }, { id: e.b.id, started_at: at(50), ended_at: at(51) }];
    const before = JSON.stringify(e.db);
    if (message === null) {
      expect(e.save([...kept, ...ranges]).pulls).toHaveLength(4);
    } else {
      expect(refusal(() => e.save([...kept, ...ranges]))).toEqual({ status: 400, message });
      expect(JSON.stringify(e.db)).toBe(before);
    }
  });

  it.each([
    ['the same id twice', (a: string) => [{ id: a, started_at: at(0), ended_at: at(1) }, { id: a, started_at: at(2), ended_at: at(3) }], 400, 'The same pull is in the set twice'],
    ['an id of no candidate', () => [{ id: 'pull-elsewhere', started_at: at(0), ended_at: at(1) }], 404, 'That pull is not in this session'],
    ['a status the game does not have', () => [{ started_at: at(0), ended_at: at(1), status: 'success' }], 400, 'Unsupported segment status for this game: success']
  ])('refuses %s', (_, ranges, status, message) => {
    const e = editor();
    expect(refusal(() => e.save(ranges(e.a.id)))).toEqual({ status, message });
  });

  it('moves an imported pull but never drops it', () => {
    const e = editor();
    e.a.act_import_id = 'act-1';
    Object.assign(e.db.pulls[0], { act_import_id: 'act-1', title: 'Imported one' });
    expect(refusal(() => e.save([{ id: e.b.id, started_at: at(10), ended_at: at(15) }]))).toEqual({
      status: 400,
      message: '"Imported one" comes from an imported log; change the log, not the editor'
    });
    const saved = e.save([{ id: e.a.id, started_at: at(2), ended_at: at(6), status: null }]);
    expect(saved.pulls.map((p: { id: string; duration_ms: number; tagged_by: string }) => [p.id, p.duration_ms, p.tagged_by])).toEqual([
      [e.a.id, 240_000, 'local-user']
    ]);
  });

  it('makes new pulls numbered by the count at that moment, leaves desktop-auto pulls alone, and frees the POVs of dropped ones', () => {
    const e = editor();
    e.db.pulls.push({ id: 'pull-auto', session_id: e.session, source: 'desktop-auto', sort_order: 2, started_at: at(30), created_at: at(0) });
    e.db.videos.push({ id: 'video-1', session_id: e.session, fight_id: e.b.id, fight_assigned_by: 'manual', state: 'ready' });
    const saved = e.save([
      { id: e.a.id, started_at: at(0), ended_at: at(5) },
      { started_at: at(20), ended_at: at(21) },
      { started_at: at(22), ended_at: at(23), status: 'clear' }
    ]);
    // B is dropped first, so the new ones count A and the desktop-auto pull: Pull 3, Pull 4.
    expect(saved.pulls.map((p: Record<string, unknown>) => [p.title, p.pull_index, p.sort_order, p.status])).toEqual([
      ['A', null, 0, null],
      ['Pull 3', null, 1, null],
      ['Pull 4', null, 2, 'clear'],
      [undefined, undefined, 3, undefined]
    ]);
    expect(saved.pulls[3].id).toBe('pull-auto');
    expect(e.db.videos[0]).toMatchObject({ fight_id: null, fight_assigned_by: 'auto' });
  });
});

describe('commit preview and commit', () => {
  it('refuses what local mode cannot do, then commits once and keeps the first time', () => {
    const r = routed();
    const path = `/api/sessions/${r.session}/pulls/commit`;
    expect(r.call('GET', path)).toMatchObject({ blocked: [{ reason: 'no_pulls', cut_only: false }], pulls: [], cut_unavailable_reason: 'local' });
    expect(refusal(() => r.call('POST', path, {}))).toEqual({ status: 400, message: 'Send keep_whole: true keeps the recordings whole, false cuts them' });
    expect(refusal(() => r.call('POST', path, { keep_whole: false }))).toEqual({ status: 409, message: 'Local mode cannot cut recordings; keep them whole instead' });
    expect(refusal(() => r.call('POST', path, { keep_whole: true }))).toEqual({ status: 409, message: 'There are no pulls to commit' });

    r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'Timed', started_at: at(0), duration_ms: 60_000 });
    r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'Open', started_at: at(5) });
    const first = r.call('POST', path, { keep_whole: true });
    r.ctx.advance(60_000);
    const again = r.call('POST', path, { keep_whole: true });
    expect(again.state).toEqual(first.state);
    expect(first).toMatchObject({
      state: { mode: 'keep_whole', committed_at: at(-30), committed_by: 'local-user', committed_by_name: 'Local Player', cut_attempts: 0 },
      keep_whole: { default: true, can_cut: false, can_keep_whole: false },
      blocked: []
    });
    expect(first.pulls.map((p: { kept_ms: number | null }) => p.kept_ms)).toEqual([63_000, null]);
  });
});

describe('deleting a pull and reading what hangs from it', () => {
  it('takes its markers, positions and events; its POVs stay in the session, hand-made ones back to auto', () => {
    const r = routed();
    const pull = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'A', started_at: at(0) });
    const s = r.session;
    r.db.videos.push(
      { id: 'video-m', session_id: s, fight_id: pull.id, fight_assigned_by: 'manual' },
      { id: 'video-a', session_id: s, fight_id: pull.id, fight_assigned_by: 'auto' }
    );
    r.db.markers.push({ id: 'marker-x', session_id: s, fight_id: pull.id });
    r.db.syncPoints.push({ id: 'sync-x', session_id: s, fight_id: pull.id });
    r.db.positions.push(
      { id: 'pos-2', fight_id: pull.id, fight_offset_ms: 200, actor_kind: 'player' },
      { id: 'pos-1', fight_id: pull.id, fight_offset_ms: 100, actor_kind: 'enemy' },
      { id: 'pos-3', fight_id: pull.id, fight_offset_ms: 300, actor_kind: 'player' }
    );
    r.db.mechanicEvents.push({ id: 'mech-2', fight_id: pull.id, fight_offset_ms: 9 }, { id: 'mech-1', fight_id: pull.id, fight_offset_ms: 1 });
    const ids = (list: { id: string }[]) => list.map((x) => x.id);
    const base = `/api/sessions/${s}/pulls/${pull.id}`;
    expect(ids(r.call('GET', `${base}/positions`))).toEqual(['pos-1', 'pos-2', 'pos-3']);
    expect(ids(r.call('GET', `${base}/positions?from_ms=150&to_ms=300&actor_kind=player`))).toEqual(['pos-2', 'pos-3']);
    expect(ids(r.call('GET', `${base}/positions?from_ms=&to_ms=abc`))).toHaveLength(3);
    expect(ids(r.call('GET', `${base}/mechanic-events`))).toEqual(['mech-1', 'mech-2']);

    expect(r.result('DELETE', base)).toEqual({ value: { deleted: true }, mutated: true });
    expect(r.db.pulls).toEqual([]);
    expect(r.db.videos.map((v) => [v.fight_id, v.fight_assigned_by])).toEqual([[null, 'auto'], [null, 'auto']]);
    expect([r.db.markers, r.db.positions, r.db.mechanicEvents]).toEqual([[], [], []]);
    expect(r.db.syncPoints[0].fight_id).toBe(pull.id);
  });

  it.each([
    ['PATCH', 'commit', 'Pull not found.'],
    ['GET', 'nope', 'Pull not found.'],
    ['GET', 'commit/extra', 'Pull endpoint not implemented locally.'],
    ['DELETE', '', 'Pull endpoint not implemented locally.']
  ])('%s pulls/%s answers 404 "%s"', (method, rest, message) => {
    const r = routed();
    expect(refusal(() => r.call(method, `/api/sessions/${r.session}/pulls/${rest}`))).toEqual({ status: 404, message });
  });

  it('names a missing pull by the game\'s noun and checks it before the rest of the path', () => {
    const r = nights();
    expect(refusal(() => r.call('GET', `/api/sessions/${r.generic}/pulls/x/unknown`))).toEqual({ status: 404, message: 'Attempt not found.' });
    const pull = r.call('POST', `/api/sessions/${r.generic}/pulls`, { title: 'A' });
    expect(pull.encounter_key).toBeNull();
    expect(refusal(() => r.call('GET', `/api/sessions/${r.generic}/pulls/${pull.id}/unknown`))).toEqual({
      status: 404,
      message: 'Pull endpoint not implemented locally.'
    });
  });
});
