import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExitGuard, exitDialogTexts, type ExitGuardDeps } from '$lib/desktop/recording/exit-guard.svelte';
import { CLOCK_OFFSET_KEY, ClockOffsetStore, sampleFrom } from '$lib/desktop/recording/clock-offset';
import { HealthWatcher, saveLabel, targetLine, type WatchedRecorder } from '$lib/desktop/recording/health';
import { clockText } from '$lib/desktop/recording/capture.svelte';
import { PresenceStore } from '$lib/shared/stores/presence.svelte';
import { ApiClient } from '$lib/shared/api/client';
import { PovUploadStore, type TransferReply } from '$lib/desktop/recording/upload.svelte';
import type { KeyValueStorage } from '$lib/shared/storage';

describe('ExitGuard', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  function guard(over: Partial<ExitGuardDeps> = {}) {
    const s = { busy: true, recording: true };
    const deps: ExitGuardDeps = {
      needed: () => s.busy,
      fileUploading: () => false,
      remaining: () => 2_500_000,
      recording: () => s.recording,
      stop: vi.fn(async () => void (s.recording = false)),
      now: () => Date.now(),
      ...over
    };
    return { g: new ExitGuard(deps), s, deps };
  }

  it('with nothing to send it answers at once and leaves the recording to the back end', async () => {
    const { g, s, deps } = guard();
    s.busy = false;
    expect(await g.finishBeforeExit('quit')).toBe('nothing');
    expect(deps.stop).not.toHaveBeenCalled();
  });

  it('stops the recording, then finishes as soon as the uploads are done; the wait is shared', async () => {
    const { g, s, deps } = guard();
    const first = g.finishBeforeExit('quit');
    const second = g.finishBeforeExit('update');
    expect(first).toBe(second);
    expect(g.state).toMatchObject({ kind: 'finishing', reason: 'quit', deadline: 90_000, stopping: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.stop).toHaveBeenCalledTimes(1);
    expect(g.state).toMatchObject({ stopping: false });
    await vi.advanceTimersByTimeAsync(5_000);
    s.busy = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(await first).toBe('finished');
    expect(g.state).toEqual({ kind: 'idle' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('times out after the wait, and quit anyway ends it at once', async () => {
    const { g } = guard();
    const timed = g.finishBeforeExit('quit', 10_000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await timed).toBe('timed-out');
    const abandoned = g.finishBeforeExit('quit');
    g.quitAnyway();
    expect(await abandoned).toBe('abandoned');
  });

  it('a failed stop is logged and the wait goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { g, s } = guard({ stop: async () => Promise.reject('Not recording') });
    const run = g.finishBeforeExit('quit');
    await vi.advanceTimersByTimeAsync(0);
    expect(warn).toHaveBeenCalledWith('Stopping the recording before exit failed', 'Not recording');
    s.busy = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(await run).toBe('finished');
    warn.mockRestore();
  });

  it('waits for a file upload that runs, says it is not picked up again, and finishes when it is sent', async () => {
    // The service stand-in answers initiate and complete; the file's transfer is held until released.
    const fetch = vi.fn(async (url: string | URL | Request) =>
      Response.json(String(url).endsWith('/initiate') ? { video_id: 'v1', upload_url: '/storage/up/v1' } : {})
    );
    let release: (r: TransferReply) => void = () => undefined;
    const uploads = new PovUploadStore({
      client: new ApiClient({ baseUrl: 'http://service.test', fetch: fetch as typeof globalThis.fetch }),
      token: () => 'tok',
      transfer: () => new Promise<TransferReply>((r) => (release = r))
    });
    const streams = { active: false };
    const { g } = guard({
      needed: () => uploads.isBusy || streams.active,
      fileUploading: () => uploads.isBusy,
      remaining: () => (streams.active ? 4_000_000 : null),
      recording: () => false
    });
    const sending = uploads.upload('s1', 'u1', 'Ayla', { path: '/v/a.mp4', name: 'a.mp4', size: 3, type: 'video/mp4' });
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads.status).toBe('uploading');

    const run = g.finishBeforeExit('quit');
    const texts = () => (g.state.kind === 'finishing' ? exitDialogTexts(g.state, g.remaining, Date.now()) : null);
    expect(texts()).toMatchObject({
      line: 'Completing the upload…',
      body: 'The file being uploaded goes to the server before Lorvek quits. Waiting 90 s at most — an upload cut off here is not picked up again: upload the file again after Lorvek starts.'
    });
    // A stream that runs as well is the part that comes back at the next start.
    streams.active = true;
    await vi.advanceTimersByTimeAsync(300);
    expect(texts()?.line).toBe('4.0 MB left');
    expect(texts()?.body).toContain("the recording's unsent parts are picked up the next time Lorvek starts; a file upload cut off here must be uploaded again.");
    streams.active = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(g.state.kind).toBe('finishing');

    release({ status: 200, statusText: 'OK', text: '' });
    await vi.advanceTimersByTimeAsync(300);
    expect(await run).toBe('finished');
    expect(await sending).toBe('v1');
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{ stopping: true }, 2_500_000, 'Stopping the recording…'],
    [{ stopping: false }, 0, 'Completing the upload…'],
    [{ stopping: false }, 2_500_000_000, '2.5 GB left'],
    [{ stopping: false }, 12_340_000, '12.3 MB left']
  ])('the dialog line %#', (st, remaining, line) => {
    const t = exitDialogTexts({ kind: 'finishing', reason: 'update', deadline: 10_400, fileUpload: false, ...st }, remaining, 0);
    expect(t.line).toBe(line);
    expect(t.body).toContain('before Lorvek restarts. Waiting 11 s at most');
    expect([t.eyebrow, t.button]).toEqual(['Restarting to update', 'Restart anyway']);
  });
});

function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v), removeItem: (k) => void delete data[k] };
}

describe('ClockOffsetStore', () => {
  it('a sample from a round trip takes the midpoint', () => {
    expect(sampleFrom(1_000, 1_041, 5_000)).toEqual({ offsetMs: 3_980, rttMs: 41, atMs: 1_041 });
    expect(sampleFrom(1_000, 990, 5_000).rttMs).toBe(0);
  });

  it('keeps the shortest round trip until the kept one is 30 minutes old, and stores what it keeps', () => {
    const storage = memoryStorage();
    const store = new ClockOffsetStore(storage, 0);
    expect(store.record({ offsetMs: 5, rttMs: 120, atMs: 0 })).toBe(true);
    expect(store.record({ offsetMs: 6, rttMs: 40, atMs: 1_000 })).toBe(true);
    expect(store.record({ offsetMs: 7, rttMs: 200, atMs: 2_000 })).toBe(false);
    expect(store.record({ offsetMs: 8, rttMs: 200, atMs: 1_000 + 1_800_001 })).toBe(true);
    expect(JSON.parse(storage.data[CLOCK_OFFSET_KEY])).toEqual({ offsetMs: 8, rttMs: 200, atMs: 1_801_001 });
    expect(store.record({ offsetMs: 86_400_001, rttMs: 1, atMs: 1_801_002 })).toBe(false);
    expect(store.record({ offsetMs: 1, rttMs: -1, atMs: 1_801_002 })).toBe(false);
  });

  it.each([
    ['fresh', { offsetMs: 3, rttMs: 10, atMs: 1_000 }, true],
    ['stale', { offsetMs: 3, rttMs: 10, atMs: -1_800_000 }, false],
    ['over a day off', { offsetMs: 90_000_000, rttMs: 10, atMs: 1_000 }, false]
  ])('a stored sample that is %s', (_n, sample, kept) => {
    const store = new ClockOffsetStore(memoryStorage({ [CLOCK_OFFSET_KEY]: JSON.stringify(sample) }), 2_000);
    expect(store.snapshot() !== null).toBe(kept);
  });

  it('unreadable stored text counts as none', () => {
    expect(new ClockOffsetStore(memoryStorage({ [CLOCK_OFFSET_KEY]: '{' }), 0).snapshot()).toBeNull();
  });
});

describe('PresenceStore heartbeat', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000);
  });
  afterEach(() => vi.useRealTimers());

  function fakeClient(reply: () => unknown) {
    const calls: [string, string, unknown][] = [];
    const client = {
      post: vi.fn(async (path: string, body: unknown) => (calls.push(['POST', path, body]), reply())),
      delete: vi.fn(async (path: string) => (calls.push(['DELETE', path, null]), { recording: [] })),
      get: vi.fn(async () => ({ recording: [] }))
    };
    return { client: client as unknown as ApiClient, calls };
  }

  it('beats at once and then at the interval the service asks for; learns the night and the clock', async () => {
    let n = 0;
    const { client, calls } = fakeClient(() => ({
      recording: [{ session_id: 's1', username: 'ayla' }],
      heartbeat_seconds: 15,
      server_at_ms: 20_000,
      session_id: 's1',
      session_title: 'Tonight',
      session_opened: n++ === 0
    }));
    const samples: number[][] = [];
    const p = new PresenceStore(client, { onClockSample: (t0, t1, at) => void samples.push([t0, t1, at]) });
    let session = 's1';
    p.startBeating('g1', () => session);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([['POST', '/api/groups/g1/presence', { session_id: 's1' }]]);
    expect(p.night).toMatchObject({ id: 's1', title: 'Tonight', opened: true });
    expect(p.recordersOf('s1').length).toBe(1);
    expect(samples).toEqual([[10_000, 10_000, 20_000]]);
    session = 's2';
    p.startBeating('g1', () => session);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls[1]).toEqual(['POST', '/api/groups/g1/presence', { session_id: 's2' }]);
    // Still opened: the night did not change.
    expect(p.night?.opened).toBe(true);
    p.stopBeating();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls[2]).toEqual(['DELETE', '/api/groups/g1/presence', null]);
    expect(p.beating).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(3);
  });

  it('a failed beat is ignored and the next one comes at the interval', async () => {
    let fail = true;
    const { client, calls } = fakeClient(() => {
      if (fail) throw new Error('offline');
      return { recording: [] };
    });
    const p = new PresenceStore(client);
    p.startBeating('g1', () => null);
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.length).toBe(2);
    p.stopBeating();
  });
});

describe('recording bar and health watcher', () => {
  it.each([
    [90, 'Save last 2 min'],
    [45, 'Save last 45s'],
    [60, 'Save last 1 min']
  ])('save button for %d s', (s, label) => expect(saveLabel(s)).toBe(label));

  it.each([
    [6_000, '100:00'],
    [425, '07:05'],
    [0, '00:00']
  ])('elapsed %d s reads %s', (s, text) => expect(clockText(s)).toBe(text));

  it('the target line prefers the chosen session, then the night', () => {
    expect(targetLine({ groupId: 'g', sessionId: 's', sessionTitle: 'Raid', created: true }, null)).toBe('Started Raid');
    expect(targetLine({ groupId: 'g', sessionId: 'auto', sessionTitle: null, created: false }, { id: 'n', title: 'Night', opened: false, at: 0 })).toBe('Into Night');
    expect(targetLine(null, null)).toBeNull();
  });

  function watched(over: Partial<WatchedRecorder> = {}): WatchedRecorder {
    return { recording: true, run: 1, runStartedAtMs: 0, recordingFilePath: '/v/c.mp4', outputBytes: 0, audioNotices: [], exitReason: null, clearExitReason: vi.fn(), ...over };
  }

  it('warns once per run about no footage after 30 s and a stall after 120 s, and again for a new run', () => {
    let now = 0;
    const toasts: string[] = [];
    const events: [string, unknown][] = [];
    const w = new HealthWatcher({ toast: (_t, title) => void toasts.push(title), log_timeline_event: (e, d) => void events.push([e, d]), now: () => now });
    now = 29_999;
    w.check(watched());
    expect(toasts).toEqual([]);
    now = 30_000;
    w.check(watched());
    w.check(watched());
    expect(toasts).toEqual(['Recording is producing no footage']);
    now = 40_000;
    w.check(watched({ outputBytes: 1_000 }));
    now = 159_999;
    w.check(watched({ outputBytes: 1_000 }));
    now = 160_000;
    w.check(watched({ outputBytes: 1_000 }));
    w.check(watched({ outputBytes: 1_000 }));
    expect(toasts).toEqual(['Recording is producing no footage', 'Recording stopped growing']);
    expect(events).toEqual([
      ['sterile_recording_warned', { run: 1 }],
      ['stalled_recording_warned', { run: 1, bytes: 1_000 }]
    ]);
    w.check(watched({ run: 2, runStartedAtMs: 130_000 }));
    expect(toasts.length).toBe(3);
  });

  it('shows each new audio notice once, and a recorder that stopped on its own once', () => {
    const toasts: [string, string, string][] = [];
    const w = new HealthWatcher({ toast: (t, title, body) => void toasts.push([t, title, body]), log_timeline_event: () => undefined, now: () => 0 });
    w.check(watched({ audioNotices: ['Mic was lost'] }));
    w.check(watched({ audioNotices: ['Mic was lost', 'Mic is being recorded again'] }));
    const r = watched({ recording: false, exitReason: 'ffmpeg exited (exit code: 1).' });
    w.check(r);
    w.check({ ...r, clearExitReason: vi.fn() });
    expect(toasts).toEqual([
      ['error', 'Recording continues without some audio', 'Mic was lost'],
      ['info', 'Audio', 'Mic is being recorded again'],
      ['error', 'Recording stopped on its own', 'ffmpeg exited (exit code: 1). What was captured is saved to /v/c.mp4.']
    ]);
    expect(r.clearExitReason).toHaveBeenCalled();
  });
});
