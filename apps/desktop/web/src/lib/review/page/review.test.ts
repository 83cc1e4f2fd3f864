import { describe, expect, it } from 'vitest';
import { ApiClient } from '$lib/shared/api/client';
import { MALFORMED_REPLY_TEXT } from '$lib/shared/api/checks';
import { LocalAdapter } from '$lib/local-mode';
import { MemoryStorage } from '$lib/local-mode/storage';
import { fixed_context } from '$lib/local-mode/test_support';
import { COUNTDOWN_MS, SessionReview } from './review.svelte';
import type { Pull, Video } from '../types';

type Answer = (path: string, body: unknown) => unknown;

/** A service answering from a table of paths, through the real client and its reply checks; PATCH
 * answers with the body merged into `patched`, POST and DELETE with what `post`/`del` give. */
function client(rows: Record<string, unknown>, patched: Video) {
  const patches: unknown[] = [];
  const answers: { post: Answer; del: Answer } = { post: () => ({}), del: () => undefined };
  const c = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
  c.setLocalAdapter({
    async request(method, path, body) {
      if (method === 'GET') {
        if (!(path in rows)) throw new Error(`no ${path}`);
        return structuredClone(rows[path]);
      }
      if (method === 'PATCH') {
        patches.push(body);
        return { ...patched, ...(body as object) };
      }
      return method === 'POST' ? answers.post(path, body) : answers.del(path, body);
    }
  });
  return Object.assign(c, { patches, answers });
}

/** Timers driven by hand: `fire()` runs every live interval once. */
function timers() {
  const live = new Map<number, () => void>();
  let next = 1;
  return {
    setInterval: (fn: () => void) => (live.set(next, fn), next++),
    clearInterval: (id: unknown) => void live.delete(id as number),
    fire: () => [...live.values()].forEach((f) => f()),
    count: () => live.size
  };
}

const base = (videos: Video[], pulls: unknown[] = [{ id: 'p1' }]) => ({
  '/api/sessions/s1': { session: { id: 's1' } },
  '/api/sessions/s1/pulls': pulls,
  '/api/sessions/s1/documents': [],
  '/api/sessions/s1/videos?include=windows': videos,
  '/api/sessions/s1/markers': []
});

describe('session review state', () => {
  it("while another pull loads, the one before's markers are not shown on it", async () => {
    const rows = {
      ...base([], [{ id: 'p1' }, { id: 'p2' }]),
      '/api/sessions/s1/markers': [
        { id: 'm1', fight_id: 'p1', timestamp_ms: 1000, marker_type: 'death', label: 'one' },
        { id: 'm2', fight_id: 'p2', timestamp_ms: 2000, marker_type: 'death', label: 'two' }
      ]
    };
    const r = new SessionReview({ client: client(rows, { id: 'x' }), localMode: () => false, ...timers() });
    await r.load('s1', {}, true);
    expect(r.markers.map((m) => m.id)).toEqual(['m2']);
    const p1 = r.pulls.find((p) => p.id === 'p1')!;
    r.select(p1);
    expect(r.markers).toEqual([]);
    await r.hydrate(p1);
    expect(r.markers.map((m) => m.id)).toEqual(['m1']);
    // A reload that lands on another pull starts it empty too, and one that keeps the pull keeps its markers.
    const reloading = r.load('s1', { pullId: 'p2' });
    await Promise.resolve();
    await new Promise((done) => setTimeout(done, 0));
    expect(r.markers.every((m) => m.fight_id === 'p2')).toBe(true);
    await reloading;
    expect(r.markers.map((m) => m.id)).toEqual(['m2']);
  });

  it('without POVs or a segment length runs 300 s on its own clock, and stops there', async () => {
    const t = timers();
    const r = new SessionReview({ client: client(base([]), { id: 'x' }), localMode: () => false, ...t });
    await r.load('s1', {}, true);
    expect(r.duration).toBe(300);
    r.playhead = 299.8;
    r.setPlaying(true);
    expect(t.count()).toBe(1);
    t.fire();
    expect([r.playhead, r.playing, t.count()]).toEqual([300, false, 0]);
  });

  it('a saved offset on one take reaches every take of that POV, and a video without a segment shows in every one', async () => {
    const videos: Video[] = [
      { id: 'lead', fight_id: 'p1', sync_offset_ms: 0 },
      { id: 'take2', take_of: 'lead', take_index: 1, fight_id: null, sync_offset_ms: 0 },
      { id: 'other', fight_id: 'p1', sync_offset_ms: 0 },
      { id: 'elsewhere', fight_id: 'p2', sync_offset_ms: 0 }
    ];
    const c = client(base(videos), { id: 'lead', fight_id: 'p1', sync_aligned: true });
    const r = new SessionReview({ client: c, localMode: () => false, ...timers() });
    await r.load('s1', {}, true);
    expect(r.videos.map((v) => v.id)).toEqual(['lead', 'take2', 'other']);
    await r.saveOffset('lead', -1250);
    expect(c.patches).toEqual([{ sync_offset_ms: -1250 }]);
    expect(r.videos.map((v) => [v.id, v.sync_offset_ms, v.sync_aligned ?? false])).toEqual([
      ['lead', -1250, true],
      ['take2', -1250, true],
      ['other', 0, false]
    ]);
    expect(r.offsetMsByVideoId.lead).toBe(-1250);
    // POVs per segment count take groups: the lead's second take is not a POV of its own.
    expect(r.povCountBySegment).toEqual({ p1: 2, p2: 1 });
  });

  it('a failing session request fails the load with its message; failing side lists stay empty', async () => {
    const rows = base([]) as Record<string, unknown>;
    delete rows['/api/sessions/s1'];
    const r = new SessionReview({ client: client(rows, { id: 'x' }), localMode: () => false, ...timers() });
    await r.load('s1', {}, true);
    expect([r.loadError, r.loading, r.actImports, r.documents]).toEqual(['no /api/sessions/s1', false, [], []]);
  });

  it('a segment list of another shape fails the load with the clear text instead of showing an empty night', async () => {
    const rows = { ...base([]), '/api/sessions/s1/pulls': { pulls: [] } };
    const r = new SessionReview({ client: client(rows, { id: 'x' }), localMode: () => false, ...timers() });
    await r.load('s1', {}, true);
    expect(r.loadError).toContain(MALFORMED_REPLY_TEXT);
    expect(r.loadError).toContain('GET /api/sessions/s1/pulls');
  });

  it('local mode answers every call of the page with the records the service sends', async () => {
    const at = '2026-03-14T19:00:00.000Z';
    const adapter = new LocalAdapter(new MemoryStorage(), { context: fixed_context() });
    const db = await adapter.readDb();
    const sid = db.sessions[0].id;
    const encounterKey = db.encounters.find((e) => e.game_key === db.sessions[0].game_key)!.key;
    const made = (await adapter.request('POST', `/api/sessions/${sid}/pulls`, { title: 'Prog', started_at: at, encounter_key: encounterKey })) as Pull;
    const { video } = await adapter.registerLocalVideo({
      sessionId: sid,
      memberUserId: 'local-user',
      playerName: 'Me',
      filePath: '/home/me/Videos/night.mp4',
      sizeBytes: 1000,
      capturedAt: at,
      durationMs: 60_000,
      fightId: made.id,
      exists: true
    });
    const c = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
    c.setLocalAdapter(adapter);
    const r = new SessionReview({ client: c, localMode: () => true, ...timers() });

    await r.load(sid, {}, true);
    expect(r.loadError).toBeNull();
    expect([r.pull?.id, r.encounter?.key, r.videos.map((v) => v.id), r.group?.group.id]).toEqual([made.id, encounterKey, [video.id], db.sessions[0].group_id]);
    expect(r.groupSessions?.map((s) => s.id)).toContain(sid);

    await r.createMarker({ timestamp_ms: 1_500, marker_type: 'custom', label: 'Wipe call', fight_id: made.id });
    expect(r.markers.map((m) => m.label)).toEqual(['Wipe call']);
    await r.deleteMarker(r.markers[0]);
    expect(r.markers).toEqual([]);
    await r.saveOffset(String(video.id), 500);
    expect(r.offsetMsByVideoId[String(video.id)]).toBe(500);
    await r.setEnded(true);
    expect(r.detail?.session.ended_at).toBeTruthy();
    await r.addSegment({ title: 'Second', started_at: '2026-03-14T19:05:00.000Z' }, 'pull');
    expect([r.loadError, r.pull?.title, r.pulls.length]).toEqual([null, 'Second', 2]);
  });

  it.each([
    ['an auto-commit time', { auto_commit_at: '2026-12-16T06:00:00Z' }, true],
    ['a running or failed cut', { cut_state: 'failed' }, true],
    ['nothing that counts down', { mode: null }, false]
  ])('with %s the callout clock ticks every 30 s until the page goes', async (_n, state, ticks) => {
    const t = timers();
    const ms: number[] = [];
    let now = 1_000;
    const rows = { ...base([]), '/api/sessions/s1': { session: { id: 's1', pulls_windowed: true } }, '/api/sessions/s1/pulls/commit': { state } };
    const r = new SessionReview({ client: client(rows, { id: 'x' }), localMode: () => false, now: () => now, ...t, setInterval: (fn, every) => (ms.push(every), t.setInterval(fn)) });
    await r.load('s1', {}, true);
    expect(ms).toEqual(ticks ? [COUNTDOWN_MS] : []);
    now = 31_000;
    t.fire();
    expect(r.nowMs).toBe(ticks ? 31_000 : 1_000);
    r.dispose();
    expect(t.count()).toBe(0);
  });

  it('a commit posts the choice, takes the reply as the preview and reloads; a failure keeps the dialog with its text', async () => {
    const t = timers();
    const rows: Record<string, unknown> = { ...base([]), '/api/sessions/s1': { session: { id: 's1', pulls_windowed: true } }, '/api/sessions/s1/pulls/commit': { state: { cut_state: 'failed' } } };
    const c = client(rows, { id: 'x' });
    const posts: unknown[] = [];
    let fail: unknown = null;
    c.answers.post = (path, body) => {
      posts.push([path, body]);
      if (fail) throw fail;
      rows['/api/sessions/s1/pulls/commit'] = { state: { mode: 'keep_whole' } };
      return { state: { mode: 'keep_whole' } };
    };
    const r = new SessionReview({ client: c, localMode: () => false, ...t });
    await r.load('s1', {}, true);
    expect(t.count()).toBe(1);

    fail = new Error('');
    r.openCommit();
    await r.commit(false);
    expect([r.commitDialog.open, r.commitDialog.error, r.commitPreview?.state?.cut_state]).toEqual([true, 'Could not commit.', 'failed']);
    fail = new Error('Someone changed the pulls');
    await r.commit(false);
    expect(r.commitDialog.error).toBe('Someone changed the pulls');

    fail = null;
    await r.commit(true);
    expect(posts.map((p) => (p as unknown[])[1])).toEqual([{ keep_whole: false }, { keep_whole: false }, { keep_whole: true }]);
    expect([r.commitDialog.open, r.commitDialog.error, r.commitDialog.busy, r.commitPreview?.state?.mode]).toEqual([false, null, false, 'keep_whole']);
    // Committed and no longer failing: nothing counts down.
    expect(t.count()).toBe(0);
  });

  it('an added segment is opened and hydrated, also from an empty session; a refusal stays in the sheet', async () => {
    const rows: Record<string, unknown> = { ...base([{ id: 'v1', fight_id: 'new', sync_offset_ms: 0 }], []) };
    const c = client(rows, { id: 'x' });
    let fail: unknown = new Error('');
    c.answers.post = (_path, body) => {
      if (fail) throw fail;
      rows['/api/sessions/s1/pulls'] = [{ id: 'new', ...(body as object) }];
      return { id: 'new' };
    };
    const r = new SessionReview({ client: c, localMode: () => false, now: () => Date.parse('2026-12-15T20:00:00Z'), ...timers() });
    await r.load('s1', {}, true);
    expect(r.pull).toBeNull();
    r.openAddSegment();
    // Without a segment or a take the draft starts now, with no length.
    expect(r.addSegmentSheet.draft).toEqual({ startIso: '2026-12-15T20:00:00.000Z', lengthMs: null });
    await r.addSegment({ title: 'Attempt' }, 'attempt');
    expect([r.addSegmentSheet.open, r.addSegmentSheet.error]).toEqual([true, 'Could not add that attempt.']);
    fail = null;
    await r.addSegment({ title: 'Attempt' }, 'attempt');
    expect([r.addSegmentSheet.open, r.addSegmentSheet.error, r.pull?.id, r.videos.map((v) => v.id)]).toEqual([false, null, 'new', ['v1']]);
  });

  it('a POV that lands joins the open segment, keeping the playhead, the POV shown and a draft offset', async () => {
    const rows = base([{ id: 'a', fight_id: 'p1', sync_offset_ms: 0 }, { id: 'b', fight_id: 'p1', sync_offset_ms: 500 }]);
    const r = new SessionReview({ client: client(rows, { id: 'x' }), localMode: () => false, ...timers() });
    await r.load('s1', {}, true);
    r.activePovKey = 'b';
    r.playhead = 12;
    r.setOffsetMs('b', -750);
    rows['/api/sessions/s1/videos?include=windows'] = [
      { id: 'a', fight_id: 'p1', sync_offset_ms: 0 },
      { id: 'b', fight_id: 'p1', sync_offset_ms: 500 },
      { id: 'new', fight_id: 'p1', sync_offset_ms: 2000 },
      { id: 'gone-elsewhere', fight_id: 'p2', sync_offset_ms: 0 }
    ];
    await r.refreshVideos();
    expect(r.videos.map((v) => v.id)).toEqual(['a', 'b', 'new']);
    expect([r.playhead, r.activePovKey]).toEqual([12, 'b']);
    expect(r.offsetMsByVideoId).toEqual({ a: 0, b: -750, new: 2000 });
    expect(r.povCountBySegment).toEqual({ p1: 3, p2: 1 });
  });
});
