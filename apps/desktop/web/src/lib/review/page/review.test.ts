import { describe, expect, it } from 'vitest';
import { COUNTDOWN_MS, SessionReview, type ReviewClient } from './review.svelte';
import type { Video } from '../types';

/** A service answering from a table of paths; PATCH answers with the body merged into the row. */
function client(rows: Record<string, unknown>, patched: Video): ReviewClient & { patches: unknown[] } {
  const patches: unknown[] = [];
  const get = async (path: string) => {
    if (!(path in rows)) throw new Error(`no ${path}`);
    return structuredClone(rows[path]);
  };
  return {
    patches,
    get: get as ReviewClient['get'],
    post: (async () => ({})) as ReviewClient['post'],
    delete: (async () => undefined) as ReviewClient['delete'],
    patch: (async (_path: string, body: unknown) => {
      patches.push(body);
      return { ...patched, ...(body as object) };
    }) as ReviewClient['patch']
  };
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
    c.post = (async (path: string, body: unknown) => {
      posts.push([path, body]);
      if (fail) throw fail;
      rows['/api/sessions/s1/pulls/commit'] = { state: { mode: 'keep_whole' } };
      return { state: { mode: 'keep_whole' } };
    }) as ReviewClient['post'];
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
    c.post = (async (_path: string, body: unknown) => {
      if (fail) throw fail;
      rows['/api/sessions/s1/pulls'] = [{ id: 'new', ...(body as object) }];
      return { id: 'new' };
    }) as ReviewClient['post'];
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
