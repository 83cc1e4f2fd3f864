import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '$lib/shared/api/client';
import type { PendingAction } from '$lib/shared/types';
import type { LiveSegmentReply } from '$lib/shared/api/records';
import { vocabulary_of, type Game } from '$lib/shared/vocabulary';
import type { Outcome } from './actions';
import { HotkeyFeed } from './feed.svelte';
import { HotkeyPipeline } from './pipeline';
import { HotkeySender } from './sender';

const apiError = (status: number, message = `HTTP ${status}`) => new ApiError(status, { error: 'x', message, status });

/** A back-end queue as the commands keep it, and a service whose answer the test sets. */
function rig(opts: { user?: string | null } = {}) {
  const state = {
    now: 1_000_000,
    user: opts.user === undefined ? 'u1' : opts.user,
    recorded: 90 as number | null,
    queue: [] as PendingAction[],
    fail: null as unknown,
    wire: [] as { path: string; body: Record<string, unknown> }[],
    reply: {} as LiveSegmentReply | null
  };
  const call = (path: string) => async (sid: string, body: Record<string, unknown>) => {
    if (state.fail) throw state.fail;
    state.wire.push({ path: `${sid}/${path}`, body });
    return state.reply;
  };
  const reports: Outcome[] = [];
  const sender = new HotkeySender({
    markerLive: call('markers/live'),
    pullStart: call('pulls/live/start'),
    pullEnd: call('pulls/live/end'),
    queue: vi.fn(async (e: PendingAction) => {
      state.queue = [...state.queue.filter((x) => x.client_ref !== e.client_ref), e];
      return state.queue.length;
    }),
    list: vi.fn(async () => [...state.queue]),
    ack: vi.fn(async (ref: string) => {
      state.queue = state.queue.filter((x) => x.client_ref !== ref);
      return state.queue.length;
    }),
    now: () => state.now,
    recordedSecs: () => state.recorded,
    userId: () => state.user,
    vocabulary: () => vocabulary_of({ key: 'ffxiv', vocabulary: { segment: 'pull' } }),
    report: (o) => reports.push(o)
  });
  let n = 0;
  const press = (action = 'lorvek.marker.death', ago = 300) => ({ action, pressedAtMs: state.now - ago, clientRef: `ref-${++n}` });
  return { state, sender, reports, press };
}

describe('hotkey sender', () => {
  it('sends a marker live with its age and its place in the recording', async () => {
    const r = rig();
    await r.sender.send(r.press('lorvek.marker.death', 2_400), 's1');
    expect(r.state.wire).toEqual([{ path: 's1/markers/live', body: { marker_type: 'death', age_ms: 2_400, client_ref: 'ref-1' } }]);
    expect(r.reports).toEqual([
      { kind: 'sent', action: 'lorvek.marker.death', label: 'Death', tone: 'var(--lv-marker-death)', atSecs: 88, late: false }
    ]);
  });

  it.each([0, 429, 502, 503, 504])('keeps a press for later on HTTP %d', async (status) => {
    const r = rig();
    r.state.fail = apiError(status);
    await r.sender.send(r.press(), 's1');
    expect(r.state.queue).toEqual([{ client_ref: 'ref-1', action: 'lorvek.marker.death', pressed_at_ms: r.state.now - 300, session_id: 's1', user_id: 'u1' }]);
    expect(r.reports.at(-1)).toMatchObject({ kind: 'queued', label: 'Death', waiting: 1 });
  });

  it('queues on a network failure and drains in order with the full age, reported late', async () => {
    const r = rig();
    r.state.fail = new TypeError('Failed to fetch');
    await r.sender.send(r.press('lorvek.marker.death', 100), 's1');
    r.state.now += 1_000;
    await r.sender.send(r.press('lorvek.marker.phase', 100), 's1');
    r.state.now += 1_000;
    await r.sender.send(r.press('lorvek.segment.start', 100), 's1');
    expect(r.state.queue.map((e) => e.client_ref)).toEqual(['ref-1', 'ref-2', 'ref-3']);
    expect(r.state.wire).toEqual([]);

    r.state.fail = null;
    r.state.now += 60_000;
    r.state.reply = { pull: { sort_order: 4 }, created: true };
    await r.sender.drain();
    expect(r.state.wire.map((w) => [w.path, w.body.age_ms])).toEqual([
      ['s1/markers/live', 62_100],
      ['s1/markers/live', 61_100],
      ['s1/pulls/live/start', 60_100]
    ]);
    expect(r.state.queue).toEqual([]);
    expect(r.sender.knownLength).toBe(0);
    expect(r.reports.slice(3)).toEqual([
      expect.objectContaining({ kind: 'sent', late: true, atSecs: null }),
      expect.objectContaining({ kind: 'sent', late: true }),
      expect.objectContaining({ kind: 'caller-started', index: 5, noun: 'pull', late: true })
    ]);
  });

  it('never lets a new press overtake queued ones', async () => {
    const r = rig();
    r.state.fail = apiError(503);
    await r.sender.send(r.press(), 's1');
    r.state.fail = null;
    await r.sender.send(r.press('lorvek.marker.phase'), 's1');
    expect(r.state.wire.map((w) => w.body.client_ref)).toEqual(['ref-1', 'ref-2']);
    expect(r.state.queue).toEqual([]);
  });

  it('stops a drain at the first unreachable send and keeps the rest', async () => {
    const r = rig();
    r.state.fail = apiError(503);
    await r.sender.send(r.press(), 's1');
    await r.sender.send(r.press(), 's1');
    await r.sender.drain();
    expect(r.state.queue).toHaveLength(2);
    expect(r.sender.knownLength).toBe(2);
  });

  it.each([
    [401, 'Token expired', 'Token expired'],
    [403, 'Not a member of this group.', 'Not a member of this group'],
    [422, '', 'refused']
  ])('reports HTTP %d as refused, not offline', async (status, message, shown) => {
    const r = rig();
    r.state.fail = apiError(status, message);
    await r.sender.send(r.press(), 's1');
    expect(r.state.queue).toEqual([]);
    expect(r.reports).toEqual([{ kind: 'refused', action: 'lorvek.marker.death', label: 'Death', message: shown }]);
  });

  it('drops a refused press once, and a queued one that is too old', async () => {
    const r = rig();
    r.state.fail = apiError(422, 'Session is finished; start a new one');
    await r.sender.send(r.press(), 's1');
    expect(r.reports).toEqual([{ kind: 'refused', action: 'lorvek.marker.death', label: 'Death', message: 'Session is finished' }]);
    expect(r.state.queue).toEqual([]);

    r.state.queue = [
      { client_ref: 'old-call', action: 'lorvek.segment.end.wipe', pressed_at_ms: r.state.now - 600_001, session_id: 's1', user_id: 'u1' },
      { client_ref: 'old-marker', action: 'lorvek.marker.death', pressed_at_ms: r.state.now - 86_400_000, session_id: 's1', user_id: 'u1' }
    ];
    r.state.fail = null;
    r.reports.length = 0;
    await r.sender.drain();
    expect(r.reports).toEqual([
      { kind: 'refused', action: 'lorvek.segment.end.wipe', label: 'End pull · Wipe', message: 'too old to send' },
      expect.objectContaining({ kind: 'sent', action: 'lorvek.marker.death', late: true })
    ]);
    expect(r.state.wire.map((w) => w.body.client_ref ?? w.path)).toEqual(['old-marker']);
    expect(r.state.queue).toEqual([]);
  });

  it("sends only the signed-in user's queued presses", async () => {
    const r = rig();
    r.state.fail = apiError(503);
    await r.sender.send(r.press(), 's1');
    r.state.fail = null;
    r.state.user = 'u2';
    await r.sender.send(r.press('lorvek.marker.phase'), 's1');
    // u2's own press went out; u1's waits for u1.
    expect(r.state.wire.map((w) => w.body.client_ref)).toEqual(['ref-2']);
    expect(r.state.queue.map((e) => e.client_ref)).toEqual(['ref-1']);
    r.state.user = 'u1';
    await r.sender.drain();
    expect(r.state.wire.map((w) => w.body.client_ref)).toEqual(['ref-2', 'ref-1']);
    expect(r.state.queue).toEqual([]);
  });

  it.each([
    ['before', ['other-1']],
    ['between', ['other-1', 'other-2']]
  ])("sends the user's new presses at once, in order, with another account's entries waiting %s", async (_, others) => {
    const r = rig();
    r.state.queue = others.map((ref, i) => ({ client_ref: ref, action: 'lorvek.marker.death', pressed_at_ms: r.state.now - 1_000 * (i + 1), session_id: 's9', user_id: 'u2' }));
    await r.sender.drain();
    expect(r.sender.knownLength).toBe(0);
    await r.sender.send(r.press('lorvek.marker.death'), 's1');
    if (others.length > 1) r.state.queue.push({ ...r.state.queue[0], client_ref: 'other-late' });
    await r.sender.send(r.press('lorvek.marker.phase'), 's1');
    await r.sender.send(r.press('lorvek.marker.death'), 's1');
    expect(r.state.wire.map((w) => w.body.client_ref)).toEqual(['ref-1', 'ref-2', 'ref-3']);
    expect(r.reports.map((o) => [o.kind, (o as { late?: boolean }).late])).toEqual([
      ['sent', false],
      ['sent', false],
      ['sent', false]
    ]);
    // The other account's entries are still there for that account.
    expect(r.state.queue.every((e) => e.user_id === 'u2')).toBe(true);
    expect(r.state.queue.length).toBe(others.length + (others.length > 1 ? 1 : 0));
  });

  it("counts only the user's own entries as waiting when a press is queued", async () => {
    const r = rig();
    r.state.queue = [{ client_ref: 'other-1', action: 'lorvek.marker.death', pressed_at_ms: r.state.now - 1_000, session_id: 's9', user_id: 'u2' }];
    r.state.fail = apiError(503);
    await r.sender.send(r.press(), 's1');
    await r.sender.send(r.press('lorvek.marker.phase'), 's1');
    expect(r.reports.filter((o) => o.kind === 'queued').map((o) => (o as { waiting: number }).waiting)).toEqual([1, 2]);
    r.state.fail = null;
    await r.sender.drain();
    expect(r.state.wire.map((w) => w.body.client_ref)).toEqual(['ref-1', 'ref-2']);
    expect(r.state.queue.map((e) => e.client_ref)).toEqual(['other-1']);
    expect(r.sender.knownLength).toBe(0);
  });

  it('reads segment replies into their outcomes', async () => {
    const r = rig();
    r.state.reply = { pull: { pull_index: 3, status: 'clear' }, created: false, created_by: { name: 'Ana' } };
    await r.sender.send(r.press('lorvek.segment.end'), 's1');
    r.state.reply = { pull: { pull_index: 3, status: 'clear' }, created: true };
    await r.sender.send(r.press('lorvek.segment.end'), 's1');
    await r.sender.send(r.press('lorvek.segment.end.wipe'), 's1');
    expect(r.state.wire.map((w) => w.body)).toEqual([{ age_ms: 300 }, { age_ms: 300 }, { age_ms: 300, status: 'wipe' }]);
    expect(r.reports).toEqual([
      expect.objectContaining({ kind: 'same', index: 3, who: 'Ana', verb: 'ended' }),
      expect.objectContaining({ kind: 'caller-ended', index: 3, status: 'clear' }),
      expect.objectContaining({ kind: 'caller-ended', index: 3, status: 'wipe' })
    ]);
  });

  it('runs one drain at a time and goes round again when asked meanwhile', async () => {
    const r = rig();
    await Promise.all([r.sender.drain(), r.sender.drain(), r.sender.drain()]);
    const list = (r.sender as unknown as { deps: { list: ReturnType<typeof vi.fn> } }).deps.list;
    expect(list).toHaveBeenCalledTimes(2);
  });
});

describe('hotkey pipeline', () => {
  const game: Game = { key: 'ffxiv', display_name: 'FFXIV', capabilities: { marker_types: ['death'], event_sources: ['logfile'] } };
  function pipe(over: { recording?: boolean; receiving?: boolean } = {}) {
    const r = rig();
    const feed = new HotkeyFeed(() => 5);
    const toasts: unknown[] = [];
    const saveBuffer = vi.fn(async () => '/v/clip.mp4');
    const stop = vi.fn(async () => ({}));
    const pipeline = new HotkeyPipeline({
      recording: () => over.recording ?? true,
      game: () => game,
      canCallSegments: () => true,
      session: () => 's1',
      actReceiving: async () => over.receiving ?? false,
      saveBuffer,
      stop,
      sender: r.sender,
      feed,
      toast: (t) => toasts.push(t),
      now: () => r.state.now,
      uuid: () => 'uuid-1'
    });
    (r.sender as unknown as { deps: { report: (o: Outcome) => void } }).deps.report = (o) => pipeline.report(o);
    return { r, feed, toasts, pipeline, saveBuffer, stop };
  }

  it('saves and stops through the recorder and says so', async () => {
    const p = pipe();
    await p.pipeline.handle({ action: 'lorvek.save-buffer', pressed_at_ms: 1 });
    await p.pipeline.handle({ action: 'lorvek.stop', pressed_at_ms: 2 });
    expect(p.saveBuffer).toHaveBeenCalledTimes(1);
    expect(p.stop).toHaveBeenCalledTimes(1);
    expect(p.toasts).toEqual([
      { tone: 'success', title: 'Buffer saved', body: null },
      { tone: 'info', title: 'Recording stopped', body: null }
    ]);
  });

  it('reports a failed save with its reason', async () => {
    const p = pipe();
    p.saveBuffer.mockRejectedValueOnce(new Error('No buffered media yet'));
    await p.pipeline.handle({ action: 'lorvek.save-buffer' });
    expect(p.toasts).toEqual([{ tone: 'error', title: 'Save buffer refused', body: 'No buffered media yet' }]);
  });

  it('sends nothing for a segment key while ACT is receiving', async () => {
    const p = pipe({ receiving: true });
    await p.pipeline.handle({ action: 'lorvek.segment.start', pressed_at_ms: 1 });
    expect(p.r.state.wire).toEqual([]);
    expect(p.toasts).toEqual([{ tone: 'info', title: 'Key does nothing', body: 'ACT is live — segments are cut automatically tonight' }]);
  });

  it('feeds every outcome, and leaves the toast to the overlay while it shows', async () => {
    const p = pipe();
    p.feed.setOverlayActive(true);
    await p.pipeline.handle({ action: 'lorvek.marker.death', pressed_at_ms: p.r.state.now - 50 });
    expect(p.toasts).toEqual([]);
    expect(p.feed.latest).toMatchObject({ id: 1, at: 5, kind: 'sent', label: 'Death' });
    expect(p.r.state.wire[0].body.client_ref).toBe('uuid-1');
  });
});

describe('hotkey feed', () => {
  it('keeps the last 50 with increasing ids', () => {
    const feed = new HotkeyFeed(() => 9);
    for (let i = 0; i < 55; i++) feed.push({ kind: 'saved', action: 'a', label: `n${i}` });
    expect(feed.items).toHaveLength(50);
    expect(feed.items[0]).toMatchObject({ id: 6, label: 'n5' });
    expect(feed.latest).toMatchObject({ id: 55, at: 9 });
    feed.clear();
    expect(feed.latest).toBeNull();
  });
});
