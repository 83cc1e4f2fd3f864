import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from '../../../tests/harness/fake-bridge';
import { LocalAdapter } from './adapter';
import type { LocalRecord } from './database';
import { link_local_file } from './link_file';
import { is_local_video_key, is_sync_aligned, local_video_key, local_video_path, povs_of_pull, sync_state_of, type LocalVideoLink } from './povs';
import { DB_KEY, MemoryStorage, type LocalModeStorage } from './storage';
import { LocalModeSwitch, NOT_ACTIVE_TEXT } from './switch.svelte';
import { fixed_context, refusal, routed, stored_rows } from './test_support';

const T0 = Date.parse('2026-03-14T20:00:00.000Z');
const ms = (n: number) => new Date(T0 + n).toISOString();

describe('local video keys', () => {
  it('round-trips a path and recognises only "local:" keys', () => {
    expect(local_video_key('/home/a/b c.mp4')).toBe('local:/home/a/b c.mp4');
    expect(local_video_path('local:/home/a/b c.mp4')).toBe('/home/a/b c.mp4');
    expect(local_video_path('uploads/x.mp4')).toBe('uploads/x.mp4');
    expect([undefined, null, '', 'uploads/local:x', 'local:'].map(is_local_video_key)).toEqual([false, false, false, false, true]);
  });
});

describe('povs_of_pull', () => {
  const pull = { id: 'pull-a', started_at: ms(60_000), ended_at: ms(70_000) };
  it.each([
    ['a window ending exactly at the pull start', { captured_at: ms(0), duration_ms: 60_000 }, [-60_000]],
    ['a POV that began 2 s into the pull', { captured_at: ms(62_000), duration_ms: 60_000 }, [2_000]],
    ['a POV that began a millisecond after the pull ended', { captured_at: ms(70_001), duration_ms: 10 }, []],
    ['no duration: a window that never ends', { captured_at: ms(-1e9) }, [-1e9 - 60_000]],
    ['no readable start: no window', { captured_at: 'soon', duration_ms: 5 }, []],
    ['assigned by hand elsewhere, though its window holds the start', { captured_at: ms(0), fight_id: 'pull-b', fight_assigned_by: 'manual' }, []],
    ['assigned by hand here, far from its window', { captured_at: ms(9e9), fight_id: 'pull-a', fight_assigned_by: 'manual' }, [9e9 - 60_000]],
    ['a manual offset wins over the clocks', { captured_at: ms(0), sync_offset_manual: true, sync_offset_ms: 1234 }, [1234]],
    ['auto assignment counts as time-decided', { captured_at: ms(0), fight_id: 'pull-b', fight_assigned_by: 'auto' }, [-60_000]]
  ])('%s', (_, fields, offsets) => {
    expect(povs_of_pull(pull, [{ id: 'video-1', ...fields }]).map((p) => p.offsetMs)).toEqual(offsets);
  });

  it('orders by offset descending, keeps ties in given order, and falls back to created_at for the pull start', () => {
    const videos = [
      { id: 'far', captured_at: ms(-5_000) },
      { id: 'near', captured_at: ms(-1_000) },
      { id: 'tie', captured_at: ms(-5_000) }
    ];
    expect(povs_of_pull({ id: 'p', started_at: null, created_at: ms(0) }, videos).map((p) => p.video.id)).toEqual(['near', 'far', 'tie']);
    expect(povs_of_pull({ id: 'p', started_at: 'bad', created_at: ms(0) }, videos)).toEqual([]);
  });
});

describe('is_sync_aligned and the sync state', () => {
  it.each([
    [{}, false],
    [{ sync_offset_manual: true }, true],
    [{ sync_offset_manual: true, fight_assigned_by: 'manual', fight_id: 'a' }, false],
    [{ sync_offset_manual: true, sync_offset_fight_id: null }, true],
    [{ sync_offset_manual: true, sync_offset_fight_id: 'a', fight_id: 'a' }, true],
    [{ sync_offset_manual: true, sync_offset_fight_id: 'a', fight_id: 'b', fight_assigned_by: 'manual' }, false]
  ])('%o aligned: %s', (fields, aligned) => {
    expect(is_sync_aligned(fields)).toBe(aligned);
  });

  const pull = { id: 'p1', started_at: ms(10_000) };
  const pov = (id: string, more: LocalRecord = {}) => ({ id, state: 'ready', captured_at: ms(0), ...more });
  it.each([
    ['no pulls', [], [pov('a'), pov('b')], 'none'],
    ['one POV on the pull', [pull], [pov('a')], 'none'],
    ['two ready POVs, neither aligned', [pull], [pov('a'), pov('b')], 'needs_sync'],
    ['two POVs, one aligned by hand', [pull], [pov('a'), pov('b', { sync_offset_manual: true })], 'synced'],
    ['one of them still uploading', [pull], [pov('a'), pov('b', { state: 'uploading' })], 'none'],
    ['two takes of one POV', [pull], [pov('a'), pov('a2', { take_of: 'a', take_index: 1 })], 'none'],
    ['a later pull needing sync after a synced one', [pull, { id: 'p2', started_at: ms(20_000) }], [pov('a', { fight_id: 'p1', fight_assigned_by: 'manual', sync_offset_manual: true, sync_offset_fight_id: 'p1' }), pov('b'), pov('c')], 'needs_sync']
  ])('%s: %s', (_, pulls, videos, state) => {
    expect(sync_state_of(pulls as LocalRecord[], videos)).toBe(state);
  });
});

function link(over: Partial<LocalVideoLink> = {}): LocalVideoLink {
  return {
    sessionId: '',
    memberUserId: 'local-user',
    playerName: 'Typed Name',
    filePath: '/home/me/Videos/lorvek/night/capture.mp4',
    fileName: 'capture.mp4',
    sizeBytes: 1000,
    exists: true,
    ...over
  };
}

/** A storage that fails the test if anything reads it. */
const untouchable: LocalModeStorage = {
  getItem: () => Promise.reject(new Error('read')),
  setItem: () => Promise.reject(new Error('write')),
  removeItem: () => Promise.reject(new Error('remove'))
};

describe('registerLocalVideo', () => {
  it.each([
    [{ exists: false }, 'Selected video file does not exist.'],
    [{ filePath: '   ' }, 'Selected video file does not exist.'],
    [{ sizeBytes: -1 }, 'Selected video file metadata is invalid.'],
    [{ sizeBytes: Number.NaN }, 'Selected video file metadata is invalid.']
  ])('%o fails before the database is read', async (over, message) => {
    await expect(new LocalAdapter(untouchable).registerLocalVideo(link(over))).rejects.toMatchObject({ status: 400, message });
  });

  async function linked() {
    const ctx = fixed_context(T0 + 3_600_000);
    const storage = new MemoryStorage();
    const adapter = new LocalAdapter(storage, { context: ctx });
    const db = await adapter.readDb();
    const session = db.sessions[0].id;
    const pull = (title: string, at: number) => adapter.request('POST', `/api/sessions/${session}/pulls`, { title, started_at: ms(at) }) as Promise<LocalRecord>;
    return { ctx, storage, adapter, session, pull };
  }

  it.each([
    ['the start it is given', { capturedAt: ms(5), modifiedAt: ms(90_000), durationMs: 60_000 }, ms(5), 60_000],
    ['modified time minus length', { modifiedAt: ms(90_000), durationMs: 60_000.4 }, ms(30_000), 60_000],
    ['the modified time alone', { modifiedAt: ms(90_000) }, ms(90_000), null],
    ['the modified time when the start given does not read', { capturedAt: 'yesterday', modifiedAt: ms(90_000) }, ms(90_000), null],
    ['the modified time when the length is over a day', { modifiedAt: ms(90_000), durationMs: 86_400_001 }, ms(90_000), 86_400_001],
    ['the moment of linking', { durationMs: Number.NaN }, ms(3_600_000), null]
  ])('places a POV by %s', async (_, over, captured, duration) => {
    const { adapter, session } = await linked();
    const { video } = await adapter.registerLocalVideo(link({ sessionId: session, ...over }));
    expect(video).toMatchObject({
      captured_at: captured,
      duration_ms: duration,
      s3_key: 'local:/home/me/Videos/lorvek/night/capture.mp4',
      player_name: 'Local Player',
      uploader_id: 'local-user',
      state: 'ready',
      sync_offset_ms: 0,
      take_of: null,
      take_index: 0,
      origin: 'file',
      fight_id: null
    });
    expect(video).not.toHaveProperty('fight_assigned_by');
  });

  it('answers the earliest pull its window holds, or the one it names within its own session only', async () => {
    const { adapter, session, pull, storage } = await linked();
    const later = await pull('Later', 50_000);
    const earlier = await pull('Earlier', 20_000);
    const placed = await adapter.registerLocalVideo(link({ sessionId: session, capturedAt: ms(10_000), durationMs: 60_000 }));
    expect(placed.pull).toMatchObject({ id: earlier.id });
    expect(placed.video.fight_id).toBeNull();
    const named = await adapter.registerLocalVideo(link({ sessionId: session, capturedAt: ms(10_000), fightId: later.id as string }));
    // The pull the user chose holds the POV whatever its recording times say.
    expect([named.video.fight_id, named.video.fight_assigned_by, named.pull?.id]).toEqual([later.id, 'manual', later.id]);

    const other = (await adapter.request('POST', '/api/groups/local-static/sessions', { title: 'Other night' })) as LocalRecord;
    const before = await stored_rows(storage);
    await expect(adapter.registerLocalVideo(link({ sessionId: other.id as string, fightId: later.id as string }))).rejects.toMatchObject({
      status: 404,
      message: 'Pull not found.'
    });
    await expect(adapter.registerLocalVideo(link({ sessionId: session, memberUserId: 'someone' }))).rejects.toMatchObject({
      status: 404,
      message: 'Player is not in this static.'
    });
    await expect(adapter.registerLocalVideo(link({ sessionId: 'nope' }))).rejects.toMatchObject({ status: 404, message: 'Session not found.' });
    expect(await stored_rows(storage)).toEqual(before);
  });
});

describe('LocalModeStore.registerVideo and linking a file', () => {
  afterEach(() => uninstallFakeBridge());

  it('refuses while local mode is off, then links a file read through the back end', async () => {
    const sw = new LocalModeSwitch({ setLocalAdapter: () => {}, auth: { tokens: null, setTokens() {}, setUser() {}, logout() {} } });
    await expect(sw.registerVideo(link({ sessionId: 'x' }))).rejects.toThrow(NOT_ACTIVE_TEXT);
    await sw.enable(new MemoryStorage());
    const session = ((await sw.adapter.readDb()).sessions[0].id);
    const fake = installFakeBridge({
      get_file_metadata: [
        { ok: { file_path: '/v/a.mp4', file_name: 'a.mp4', size_bytes: 42, modified_at_epoch_ms: T0 + 90_000, started_at_iso: ms(1_000), duration_secs: 80.5 } },
        { ok: { file_path: '/v/b.mp4', file_name: 'b.mp4', size_bytes: 7, modified_at_epoch_ms: T0 + 90_000 } },
        { err: 'Selected path is not a file.' }
      ]
    });
    const request = { sessionId: session, memberUserId: 'local-user', playerName: 'Me' };
    const a = await link_local_file(sw, { ...request, filePath: '/v/a.mp4' }, () => T0 + 3_600_000);
    expect(a.video).toMatchObject({ s3_key: 'local:/v/a.mp4', file_size_bytes: 42, captured_at: ms(1_000), duration_ms: 80_500 });
    const b = await link_local_file(sw, { ...request, filePath: '/v/b.mp4' }, () => T0 + 3_600_000);
    expect(b.video).toMatchObject({ captured_at: ms(90_000), duration_ms: null });
    await expect(link_local_file(sw, { ...request, filePath: '/v' })).rejects.toBe('Selected path is not a file.');
    expect(fake.callsOf('get_file_metadata').map((c) => c.args)).toEqual([{ filePath: '/v/a.mp4' }, { filePath: '/v/b.mp4' }, { filePath: '/v' }]);
    expect(await sw.adapter.request('GET', `/api/sessions/${session}/videos`)).toHaveLength(2);
  });
});

describe('the POV routes', () => {
  function night() {
    const r = routed(T0);
    const base = `/api/sessions/${r.session}`;
    const pull = (title: string, at: number) => r.call('POST', `${base}/pulls`, { title, started_at: ms(at) });
    const add = (id: string, more: LocalRecord = {}) => {
      const v = { id, session_id: r.session, state: 'ready', captured_at: ms(0), duration_ms: 600_000, created_at: ms(0), ...more };
      r.db.videos.push(v);
      return v;
    };
    const patch = (id: string, body: unknown) => r.call('PATCH', `${base}/videos/${id}`, body);
    return { ...r, base, pull, add, patch };
  }

  it.each([
    [{}, 400, 'Nothing to update'],
    [{ sync_offset_ms: null, fight_id: null, split: null }, 400, 'Nothing to update'],
    [{ fight_id: 'x', split: true }, 400, 'Send fight_id or split, not both'],
    [{ sync_offset_ms: 1.5 }, 400, 'sync_offset_ms must be a whole number of milliseconds'],
    [{ sync_offset_ms: Number.NaN }, 400, 'sync_offset_ms must be a whole number of milliseconds'],
    [{ sync_offset_ms: -86_400_001 }, 400, 'That offset is further out than a day; check the units'],
    [{ fight_id: 7 }, 400, 'fight_id must be a string'],
    [{ fight_id: 'pull-elsewhere' }, 404, 'Pull not found.'],
    [{ split: 'yes' }, 400, 'split must be true'],
    [{ session_id: null }, 400, 'session_id cannot be null'],
    [{ session_id: 5 }, 400, 'session_id must be a string'],
    [{ session_id: 'x', fight_id: null }, 400, 'Send session_id alone: moving a POV to another session files it again there and resets its alignment'],
    [{ session_id: 'x' }, 400, 'That raid night is not in this static. A POV moves only between raid nights of its own static.']
  ])('PATCH %o is refused with %i', (body, status, message) => {
    const n = night();
    n.add('video-1');
    const before = JSON.stringify(n.db);
    expect(refusal(() => n.patch('video-1', body))).toEqual({ status, message });
    expect(JSON.stringify(n.db)).toBe(before);
  });

  it('assigns a whole take group by hand, and an offset set against one pull no longer counts on another', () => {
    const n = night();
    const a = n.pull('A', 60_000);
    const b = n.pull('B', 120_000);
    n.add('video-1');
    n.add('video-1b', { take_of: 'video-1', take_index: 1 });
    n.add('video-2');
    expect(n.patch('video-1', { fight_id: a.id, sync_offset_ms: -60_000 })).toMatchObject({ fight_id: a.id, fight_assigned_by: 'manual', sync_aligned: true, clock_offset_ms: 0 });
    expect(n.db.videos[1]).toMatchObject({ fight_id: a.id, sync_offset_ms: -60_000, sync_offset_fight_id: a.id });
    expect(n.call('GET', `${n.base}`).session.sync_state).toBe('synced');
    expect(n.patch('video-1b', { fight_id: b.id })).toMatchObject({ fight_id: b.id, sync_aligned: false });
    expect(is_sync_aligned(n.db.videos[0])).toBe(false);
    expect(n.call('GET', `${n.base}`).session.sync_state).toBe('needs_sync');
  });

  it('splits a POV into a pull of its own, open-ended when the POV has no length', () => {
    const n = night();
    n.pull('Existing', 0);
    n.add('video-1', { captured_at: ms(5_000), duration_ms: 30_000 });
    n.add('video-2', { captured_at: null, duration_ms: null, created_at: ms(7_000) });
    n.patch('video-1', { split: true });
    n.patch('video-2', { split: true });
    const [, first, second] = n.db.pulls;
    expect(first).toMatchObject({ title: 'Pull 2', pull_index: 2, started_at: ms(5_000), ended_at: ms(35_000), duration_ms: 30_000 });
    expect(second).toMatchObject({ title: 'Pull 3', started_at: ms(7_000), ended_at: null, duration_ms: null });
    expect(n.db.videos.map((v) => [v.fight_id, v.fight_assigned_by])).toEqual([[first.id, 'manual'], [second.id, 'manual']]);
  });

  it('moves a POV with its takes to another night of the group and resets them; its own night changes nothing', () => {
    const n = night();
    const to = n.call('POST', '/api/groups/local-static/sessions', { title: 'Next' });
    n.add('video-1', { fight_id: 'p', fight_assigned_by: 'manual', sync_offset_ms: 9, sync_offset_manual: true });
    n.add('video-1b', { take_of: 'video-1' });
    expect(n.result('PATCH', `${n.base}/videos/video-1`, { session_id: n.session })).toMatchObject({ mutated: false });
    const moved = n.patch('video-1', { session_id: to.id });
    expect(moved).not.toHaveProperty('clock_offset_ms');
    expect(n.db.videos.map((v) => [v.session_id, v.fight_id, v.fight_assigned_by, v.sync_offset_ms, v.sync_offset_manual, v.sync_offset_fight_id])).toEqual([
      [to.id, null, 'auto', 0, false, null],
      [to.id, null, 'auto', 0, false, null]
    ]);
    n.db.groups[0].role = 'member';
    expect(refusal(() => n.call('PATCH', `/api/sessions/${to.id}/videos/video-1`, { session_id: n.session }))).toEqual({
      status: 403,
      message: 'Only a manager can move a POV to another raid night'
    });
  });

  it('lists, probes and shrugs off upload steps', () => {
    const n = night();
    n.add('video-2', { created_at: ms(10), captured_at: null });
    n.add('video-1', { created_at: ms(5) });
    const list = n.call('GET', `${n.base}/videos?include=windows`);
    expect(list.map((v: LocalRecord) => [v.id, v.clock_offset_ms, v.take_of, v.take_index, v.origin, v.sync_aligned])).toEqual([
      ['video-1', 0, null, 0, 'file', false],
      ['video-2', undefined, null, 0, 'file', false]
    ]);
    expect(n.call('GET', `${n.base}/videos/video-1/status`)).toEqual({ id: 'video-1', state: 'ready', sync_offset_ms: undefined, error_message: null });
    expect(refusal(() => n.call('GET', `${n.base}/videos/nope/status`))).toEqual({ status: 404, message: 'Video not found.' });
    expect(refusal(() => n.call('POST', `${n.base}/videos/initiate`, {}))).toEqual({ status: 400, message: 'Use local video linking in local mode.' });
    expect(n.result('POST', `${n.base}/videos/nope/complete`, {})).toEqual({ value: { ok: true }, mutated: false });
    expect(n.result('DELETE', `${n.base}/videos/video-1`)).toEqual({ value: { ok: true }, mutated: false });
  });
});
