import { describe, expect, it } from 'vitest';
import { refusal, routed } from './test_support';

const HOUR = 3_600_000;

describe('session lifecycle', () => {
  it('makes a session at the front of the list and reads it with its group', () => {
    const r = routed();
    expect(refusal(() => r.call('POST', `/api/groups/${r.group}/sessions`, { title: '  ' }))).toEqual({ status: 400, message: 'Title is required.' });
    const made = r.call('POST', `/api/groups/${r.group}/sessions`, { title: ' Prog ', description: '  ', scheduled_for: '2026-03-20T19:00:00.000Z' });
    expect(made).toMatchObject({ title: 'Prog', description: null, game_key: 'ffxiv', pov_retention: 'all', sync_state: 'none', finished: false, owner_id: 'local-user' });
    expect(r.db.sessions[0].id).toBe(made.id);
    expect(r.call('GET', `/api/groups/${r.group}/sessions`).map((s: { id: string }) => s.id)).toEqual([made.id, r.session]);
    expect(r.call('GET', `/api/sessions/${made.id}`)).toMatchObject({
      session: { id: made.id },
      group_id: r.group,
      group_name: 'Local Static',
      group_label: 'Static',
      game: { key: 'ffxiv' }
    });
    r.db.groups = [];
    expect(refusal(() => r.call('GET', `/api/sessions/${made.id}`))).toEqual({ status: 404, message: 'Group not found.' });
    expect(refusal(() => r.call('GET', '/api/sessions/nope'))).toEqual({ status: 404, message: 'Session not found.' });
  });

  it('lists each night with its own sync state, worked out from its own pulls and POVs only', () => {
    const r = routed();
    const other = r.call('POST', `/api/groups/${r.group}/sessions`, { title: 'Other', scheduled_for: '2026-03-01T19:00:00.000Z' });
    const at = new Date(r.ctx.now()).toISOString();
    const pov = (id: string, session_id: string) => ({ id, session_id, state: 'ready', captured_at: at, created_at: at });
    r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'P', started_at: at });
    r.db.videos.push(pov('video-1', r.session), pov('video-2', r.session), pov('video-3', other.id), pov('video-4', other.id));
    const list = r.call('GET', `/api/groups/${r.group}/sessions`);
    expect(list.map((s: { id: string; sync_state: string }) => [s.id, s.sync_state])).toEqual([
      [r.session, 'needs_sync'],
      [other.id, 'none']
    ]);
    expect(r.db.sessions.map((s) => s.sync_state)).toEqual(['none', 'none']);
  });

  it('stores what PATCH sends and derives finished from how the end was set', () => {
    const r = routed();
    const path = `/api/sessions/${r.session}`;
    const end = new Date(r.ctx.now() - HOUR).toISOString();
    expect(r.call('PATCH', path, { started_at: null })).toMatchObject({ started_at: null, started_at_source: 'derived' });
    expect(r.call('PATCH', path, { ended_at: end })).toMatchObject({ ended_at_source: 'manual', finished: true });
    r.db.sessions[0].ended_at_source = 'derived';
    expect(r.call('GET', path).session.finished).toBe(false);
    r.ctx.advance(5 * HOUR + 1);
    expect(r.call('GET', path).session.finished).toBe(true);

    const fav = r.call('PATCH', path, { favorited: true }).favorited_at;
    r.ctx.advance(1_000);
    expect(r.call('PATCH', path, { favorited: true }).favorited_at).toBe(fav);
    expect(r.call('PATCH', path, { favorited: false }).favorited_at).toBeNull();
  });

  it.each([
    [null, 'pov_retention cannot be null'],
    ['some', 'pov_retention must be all, primary_only, or keep_2'],
    ['keep_2', 'Local mode keeps every POV — they are files on this machine, and thinning only frees server storage.']
  ])('PATCH pov_retention %s is refused and changes nothing, not even the title', (value, message) => {
    const r = routed();
    expect(refusal(() => r.call('PATCH', `/api/sessions/${r.session}`, { title: 'New', pov_retention: value }))).toEqual({ status: 400, message });
    expect(r.db.sessions[0].title).toBe('Today Raid Night');
  });

  it('deletes a session with everything of it, also markers tied to no pull, and nothing of another', () => {
    const r = routed();
    const other = r.call('POST', `/api/groups/${r.group}/sessions`, { title: 'Keep' }).id;
    const fill = (s: string) => {
      const pull = r.call('POST', `/api/sessions/${s}/pulls`, { title: 'P' });
      r.call('POST', `/api/sessions/${s}/markers`, { label: 'loose', marker_type: 'custom' });
      r.call('POST', `/api/sessions/${s}/markers`, { label: 'on pull', marker_type: 'custom', fight_id: pull.id });
      r.call('POST', `/api/sessions/${s}/comments`, { body: 'c' });
      const imp = r.call('POST', `/api/sessions/${s}/act-imports/initiate`, { source_hash: `h-${s}` }).import;
      r.call('POST', `/api/sessions/${s}/act-imports/${imp.id}/fights`, { fights: [{ title: 'F', started_at: '2026-03-14T19:31:00.000Z' }] });
      r.call('POST', `/api/sessions/${s}/act-imports/${imp.id}/sync-points`, { sync_points: [{ timestamp: '2026-03-14T19:31:05.000Z' }] });
      r.call('POST', `/api/sessions/${s}/act-imports/${imp.id}/positions`, { samples: [{ fight_offset_ms: 1, x: 0, y: 0 }] });
      r.call('POST', `/api/sessions/${s}/act-imports/${imp.id}/mechanic-events`, { events: [{ fight_offset_ms: 1 }] });
      r.db.videos.push({ id: `video-${s}`, session_id: s, fight_id: pull.id });
    };
    fill(r.session);
    fill(other);
    const lists = ['pulls', 'markers', 'comments', 'videos', 'actImports', 'syncPoints', 'positions', 'mechanicEvents'] as const;
    const counts = () => lists.map((k) => r.db[k].length);
    expect(counts()).toEqual([4, 4, 2, 2, 2, 2, 2, 2]);
    expect(r.result('DELETE', `/api/sessions/${r.session}`)).toEqual({ value: { deleted: true }, mutated: true });
    expect(counts()).toEqual([2, 2, 1, 1, 1, 1, 1, 1]);
    for (const k of lists) expect(r.db[k].every((x) => x.session_id === other)).toBe(true);
    expect(r.db.sessions.map((s) => s.id)).toEqual([other]);
  });

  it('answers 404 for what the session routes do not know', () => {
    const r = routed();
    for (const [method, rest] of [['POST', ''], ['GET', '/unknown'], ['GET', '/markers/x'], ['POST', '/act-sync-points']]) {
      expect(refusal(() => r.call(method, `/api/sessions/${r.session}${rest}`))).toEqual({ status: 404, message: 'Session endpoint not implemented locally.' });
    }
  });
});

describe('markers', () => {
  it.each([
    ['ffxiv', { label: 'x', marker_type: 'custom' }, null],
    ['ffxiv', { label: 'x', marker_type: ' pull ' }, null],
    ['ffxiv', { label: 'x', marker_type: 'highlight' }, '"highlight" is not a marker type for this game. Allowed: death, ability, phase, pull, wipe, clear, custom'],
    ['ffxiv', { label: 'x' }, '"" is not a marker type for this game. Allowed: death, ability, phase, pull, wipe, clear, custom'],
    ['generic', { label: 'x', marker_type: 'highlight' }, null],
    ['ffxiv', { label: '  ', marker_type: 'custom' }, 'A marker needs a label'],
    ['ffxiv', { label: 'x', marker_type: 'custom', timestamp_ms: -0.4 }, null],
    ['ffxiv', { label: 'x', marker_type: 'custom', timestamp_ms: -0.6 }, 'A marker cannot sit before the recording starts'],
    ['ffxiv', { label: 'x', marker_type: 'custom', timestamp_ms: Infinity }, 'timestamp_ms must be a finite number'],
    ['ffxiv', { label: 'x', marker_type: 'custom', timestamp_ms: '12' }, 'timestamp_ms must be a finite number']
  ])('%s %o', (game, body, message) => {
    const r = routed();
    let session = r.session;
    if (game === 'generic') {
      const g = r.call('POST', '/api/groups', { name: 'G' });
      session = r.call('POST', `/api/groups/${g.id}/sessions`, { title: 'S' }).id;
    }
    const path = `/api/sessions/${session}/markers`;
    if (message === null) {
      expect(r.call('POST', path, body)).toMatchObject({ label: 'x', timestamp_ms: 0, metadata: { source: 'manual' }, act_import_id: null, fight_id: null });
    } else {
      expect(refusal(() => r.call('POST', path, body))).toEqual({ status: 400, message });
    }
  });

  it('allows only "custom" when a game lists no marker types, and any type when its list is empty', () => {
    const r = routed();
    const path = `/api/sessions/${r.session}/markers`;
    delete r.db.games[0].capabilities.marker_types;
    expect(refusal(() => r.call('POST', path, { label: 'x', marker_type: 'pull' })).message).toMatch(/Allowed: custom$/);
    r.db.games[0].capabilities.marker_types = [];
    expect(r.call('POST', path, { label: 'x', marker_type: 'anything' }).marker_type).toBe('anything');
  });

  it('lists by moment and deletes only manual markers of this session', () => {
    const r = routed();
    const path = `/api/sessions/${r.session}/markers`;
    const late = r.call('POST', path, { label: 'late', marker_type: 'custom', timestamp_ms: 900 });
    r.call('POST', path, { label: 'early', marker_type: 'custom', timestamp_ms: 100 });
    r.db.markers.push({ id: 'marker-imported', session_id: r.session, act_import_id: 'act-1', timestamp_ms: 500 });
    expect(r.call('GET', path).map((m: { timestamp_ms: number }) => m.timestamp_ms)).toEqual([100, 500, 900]);
    expect(refusal(() => r.call('DELETE', `${path}/marker-imported`))).toEqual({
      status: 400,
      message: 'Imported markers belong to their ACT import — re-import to change them'
    });
    expect(refusal(() => r.call('DELETE', `${path}/nope`))).toEqual({ status: 404, message: 'Marker not found' });
    expect(r.call('DELETE', `${path}/${late.id}`)).toEqual({ deleted: true });
    expect(r.db.markers).toHaveLength(2);
  });
});

describe('a hotkey marker', () => {
  it('is made at once on the pull running at the press, loose outside any pull, and once per press', () => {
    const r = routed();
    const live = `/api/sessions/${r.session}/markers/live`;
    const now = r.ctx.now();
    const at = (ms: number) => new Date(now + ms).toISOString();
    const pull = r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'P', started_at: at(-60_000), ended_at: at(-10_000) });
    const inPull = r.call('POST', live, { marker_type: 'death', age_ms: 20_000, client_ref: 'press-1' });
    expect(inPull).toMatchObject({ fight_id: pull.id, timestamp_ms: 40_000, label: 'Death', marker_type: 'death', metadata: { source: 'hotkey' } });
    expect(r.call('POST', live, { marker_type: 'wipe', age_ms: 0, client_ref: 'press-2' })).toMatchObject({ fight_id: null, label: 'Wipe' });
    // The queue sending a press again makes no second marker.
    expect(r.call('POST', live, { marker_type: 'death', age_ms: 20_000, client_ref: 'press-1' }).id).toBe(inPull.id);
    expect(r.call('GET', `/api/sessions/${r.session}/markers`)).toHaveLength(2);
    expect(refusal(() => r.call('POST', live, { marker_type: 'highlight', age_ms: 0 })).status).toBe(400);
    expect(refusal(() => r.call('POST', live, { marker_type: 'death', age_ms: -5 })).status).toBe(400);
  });
});

describe('comments', () => {
  function thread() {
    const r = routed();
    const path = `/api/sessions/${r.session}/comments`;
    const post = (body: unknown) => r.call('POST', path, body);
    return { ...r, path, post };
  }

  it('keeps replies one level deep and deletes a thread with its replies', () => {
    const t = thread();
    const top = t.post({ body: ' Top ', timestamp_ms: 2.5 });
    expect(top).toMatchObject({ body: 'Top', timestamp_ms: 3, parent_id: null, edited_at: null });
    const reply = t.post({ body: 'r1', parent_id: top.id, timestamp_ms: -7 });
    expect(reply).toMatchObject({ parent_id: top.id, timestamp_ms: 0 });
    t.post({ body: 'r2', parent_id: top.id });
    const other = t.post({ body: 'other' });
    expect(refusal(() => t.post({ body: 'x', parent_id: reply.id }))).toEqual({
      status: 400,
      message: 'Replies are one level deep: reply to the first comment of the thread'
    });
    expect(refusal(() => t.post({ body: 'x', parent_id: 'comment-elsewhere' }))).toEqual({
      status: 404,
      message: 'The comment being replied to is not in this session'
    });
    expect(refusal(() => t.post({ body: '  ' }))).toEqual({ status: 400, message: 'Comment body is required' });
    expect(refusal(() => t.post({ body: 'x', timestamp_ms: Number.NaN }))).toEqual({ status: 400, message: 'timestamp_ms must be a finite number' });
    expect(t.call('GET', t.path).map((c: { body: string }) => c.body)).toEqual(['r1', 'r2', 'other', 'Top']);
    expect(t.call('DELETE', `${t.path}/${top.id}`)).toEqual({ deleted: true, replies_deleted: 2 });
    expect(t.db.comments.map((c) => c.id)).toEqual([other.id]);
  });

  it('edits only the author\'s comment, and marks it edited only when body or moment changed', () => {
    const t = thread();
    const c = t.post({ body: 'Hi', timestamp_ms: 10 });
    const path = `${t.path}/${c.id}`;
    for (const [body, message] of [
      [{ body: null }, 'body cannot be null'],
      [{ timestamp_ms: null }, 'timestamp_ms cannot be null'],
      [{}, 'Nothing to update'],
      [{ body: '   ' }, 'Comment body cannot be empty']
    ] as const) {
      expect(refusal(() => t.call('PATCH', path, body))).toEqual({ status: 400, message });
    }
    t.ctx.advance(1_000);
    const same = t.call('PATCH', path, { body: ' Hi ', timestamp_ms: 10.2 });
    expect(same.edited_at).toBeNull();
    expect(same.updated_at).not.toBe(same.created_at);
    t.ctx.advance(1_000);
    expect(t.call('PATCH', path, { timestamp_ms: 11 }).edited_at).toBe(new Date(t.ctx.now()).toISOString());
    t.db.comments[0].user_id = 'someone-else';
    expect(refusal(() => t.call('PATCH', path, { body: 'x' }))).toEqual({ status: 403, message: 'Only the author can edit this comment' });
    expect(t.call('DELETE', path)).toEqual({ deleted: true, replies_deleted: 0 });
  });

  it.each([
    ['PATCH', '/nope', 'Comment not found'],
    ['GET', '/nope', 'Comment not found'],
    ['PUT', '', 'Comment endpoint not implemented locally.']
  ])('%s comments%s answers 404 "%s"', (method, rest, message) => {
    const t = thread();
    expect(refusal(() => t.call(method, `${t.path}${rest}`, {}))).toEqual({ status: 404, message });
  });
});
