import { describe, expect, it } from 'vitest';
import { ApiClient } from '$lib/shared/api/client';
import { createEndpoints } from '$lib/shared/api/endpoints';
import { LiveStreamController, backEndPartSender, type ArmInput, type StreamCommands } from './stream.svelte';
import { LiveStreamRegistry, StreamPathRegistry, UploadTracker } from './registries.svelte';
import { MAX_PART, MIN_LIVE_PART, NO_FOOTAGE_FAIL_TEXT, NO_FOOTAGE_TOAST } from './rules';
import type { PendingStream } from '$lib/shared/types';

const MiB = 1024 * 1024;

const T0 = Date.parse('2026-12-15T20:00:00.000Z');

const PATH = '/rec/2026-12-15/capture.mp4';

// ---- An in-memory service behind the real client's injected fetch ----

interface Pov {
  session: string;
  bytes: Uint8Array;
  state: string;
  parts: { offset: number; len: number; query: URLSearchParams }[];
  failBody?: unknown;
}

function fakeService() {
  const povs = new Map<string, Pov>();
  const log: { method: string; path: string; body?: unknown }[] = [];
  let next = 1;
  const hooks: {
    onPart?: (pov: Pov, offset: number, body: Uint8Array) => { status: number; json: unknown } | null;
    initiateReply?: Record<string, unknown>;
    status?: (vid: string) => { status: number; json: unknown } | null;
    listStatus?: number;
  } = {};
  const reply = (status: number, json: unknown) => new Response(json === undefined ? null : JSON.stringify(json), { status, headers: { 'content-type': 'application/json' } });
  const fetch = (async (input: string | URL | Request, init?: RequestInit) => {
    const url = new URL(String(input));
    const method = init?.method ?? 'GET';
    const parts = url.pathname.split('/').filter(Boolean); // api sessions sid videos vid action
    const body = init?.body;
    let json: unknown;
    if (typeof body === 'string') json = JSON.parse(body);
    log.push({ method, path: url.pathname + url.search, body: json });
    const [, , sid, , vid, action] = parts;
    if (method === 'POST' && vid === 'initiate') {
      const id = `v${next++}`;
      povs.set(id, { session: sid, bytes: new Uint8Array(0), state: 'uploading', parts: [] });
      return reply(200, { video_id: id, session_id: sid, take_of: null, ...hooks.initiateReply });
    }
    if (method === 'GET' && parts.length === 4) {
      if (hooks.listStatus) return reply(hooks.listStatus, { message: 'refused' });
      return reply(200, [...povs].filter(([, p]) => p.session === sid).map(([id, p]) => ({ id, state: p.state, file_size_bytes: p.bytes.length })));
    }
    const pov = povs.get(vid);
    if (action === 'status') {
      const h = hooks.status?.(vid);
      if (h) return reply(h.status, h.json);
      if (!pov) return reply(404, { message: 'No such POV' });
      return reply(200, { session_id: pov.session, state: pov.state, file_size_bytes: pov.bytes.length });
    }
    if (!pov) return reply(404, { message: 'No such POV' });
    if (action === 'parts') {
      const offset = Number(url.searchParams.get('offset'));
      const bytes = new Uint8Array(body as ArrayBuffer);
      const h = hooks.onPart?.(pov, offset, bytes);
      if (h?.status === -1) throw new TypeError('the connection closed before a reply');
      if (h) return reply(h.status, h.json);
      if (offset !== pov.bytes.length) return reply(409, { message: `Offset ${offset} does not match, but ${pov.bytes.length} bytes are stored` });
      pov.bytes = concat(pov.bytes, bytes);
      pov.parts.push({ offset, len: bytes.length, query: url.searchParams });
      return reply(200, { size: pov.bytes.length, session_id: pov.session });
    }
    if (action === 'complete') {
      pov.state = 'processing';
      return reply(200, {});
    }
    if (action === 'fail') {
      pov.state = 'failed';
      pov.failBody = json;
      return reply(200, {});
    }
    return reply(404, { message: 'no route' });
  }) as typeof globalThis.fetch;
  const client = new ApiClient({ baseUrl: 'http://127.0.0.1:9', fetch });
  return { povs, log, hooks, fetch, client, videos: createEndpoints(client).videosApi };
}

// ---- The back end: a capture file that grows while the recorder runs ----

function rig(opts: { file?: Uint8Array; grow?: (pass: number) => void } = {}) {
  const svc = fakeService();
  const file = { path: PATH, data: opts.file ?? new Uint8Array(0), marked: null as null | { vid: string; sid: string } };
  const recorder = { recording: true, run: 1 };
  const toasts: { tone: string; title: string; body?: string | null }[] = [];
  const events: { event: string; detail?: Record<string, unknown> | null }[] = [];
  const pending: PendingStream[] = [];
  const calls: string[] = [];
  let now = T0;
  let sleeps = 0;
  const sent: { path: string; videoId: string | null; offset: number; run: number }[] = [];
  const commands: StreamCommands & {
    read_stream_range(path: string, videoId: string, offset: number, len: number): Promise<ArrayBuffer>;
    read_file_range(path: string, offset: number, len: number): Promise<ArrayBuffer>;
  } = {
    get_act_status: async () => ({ receiving: false }) as never,
    get_recording_meta: async () => ({ started_at_iso: new Date(T0).toISOString(), started_at_mono_ms: 5000.4, started_at_mono_basis: 'boottime' }),
    mark_recording_stream: async (_p, vid, sid) => {
      calls.push(`mark ${vid} ${sid}`);
      file.marked = { vid, sid };
      return null;
    },
    clear_recording_stream: async (_p, vid) => {
      calls.push(`clear ${vid}`);
      file.marked = null;
      return null;
    },
    stream_file_size: async (p) => (p === file.path ? file.data.length : null),
    file_size: async (p) => (p === file.path ? file.data.length : null),
    read_stream_range: async (_p, _v, off, len) => file.data.slice(off, off + len).buffer,
    read_file_range: async (_p, off, len) => file.data.slice(off, off + len).buffer,
    list_pending_streams: async () => pending,
    clock_sample: async () => ({ mono_ms: now - T0 + 9000.6, wall_ms: now + 0.4, mono_basis: 'boottime' }),
    log_timeline_event: async (event, detail) => void events.push({ event, detail })
  };
  const paths = new StreamPathRegistry();
  const streams = new LiveStreamRegistry();
  const tracker = new UploadTracker();
  const retargets: string[] = [];
  const ctl = new LiveStreamController({
    client: {
      videos: svc.videos,
      // The back end's sender: the bytes at the offset as the file holds them now, sent through the
      // real client (its token and reply reading) and the part call's check to the service.
      sendPart: backEndPartSender(svc.videos, async (a) => {
        sent.push({ path: a.filePath, videoId: a.videoId ?? null, offset: a.offset, run: recorder.run });
        const buf = a.videoId ? await commands.read_stream_range(a.filePath, a.videoId, a.offset, a.len) : await commands.read_file_range(a.filePath, a.offset, a.len);
        if (buf.byteLength === 0) return { status: 0, statusText: '', text: '', bytes: 0 };
        const res = await svc.fetch(a.url, { method: 'POST', headers: a.headers, body: buf });
        return { status: res.status, statusText: res.statusText, text: await res.text(), bytes: buf.byteLength };
      })
    },
    commands,
    paths,
    streams,
    tracker,
    recorder: () => recorder,
    targetSessionId: () => null,
    retarget: async (_g, sid) => {
      retargets.push(sid);
      return sid === 's9' ? 'Friday reclear' : null;
    },
    clockOffset: () => ({ offsetMs: -41.6, rttMs: 12.2, atMs: T0 }),
    outputDir: () => '/rec',
    toast: (tone, title, body) => void toasts.push({ tone, title, body }),
    now: () => now,
    sleep: async (ms) => {
      now += ms;
      if (++sleeps > 500) throw new Error('the loop did not end');
      opts.grow?.(sleeps);
    },
    warn: () => undefined
  });
  const arm = (over: Partial<ArmInput> = {}) =>
    ctl.evaluate({ run: 1, recording: true, filePath: PATH, runStartedAtMs: T0, localMode: false, userId: 'u1', sessionId: 's1', groupId: 'g1', game: null, liveUpload: 'transcode', ...over });
  return { svc, file, recorder, toasts, events, pending, calls, sent, ctl, paths, streams, tracker, retargets, arm, commands, sleeps: () => sleeps };
}

function bytes(n: number, seed = 0): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 7 + seed) & 0xff;
  return out;
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

/** Compared as one Buffer, so a mismatch does not print megabytes. */
const same = (a: Uint8Array, b: Uint8Array) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// ---- The streaming loop ----

describe('live stream', () => {
  it('sends parts of 2–8 MiB while live, the short rest after the stop, then completes; the bytes match', async () => {
    const data = bytes(21 * MiB + 1234);
    let grown = 0;
    const r = rig({
      grow: () => {
        // 1.5 MiB per idle wait; the recording stops once all of it is on disk.
        grown = Math.min(data.length, grown + 1.5 * MiB);
        r.file.data = data.subarray(0, grown);
        if (grown === data.length) r.recorder.recording = false;
      }
    });
    expect(r.arm()).toBe('armed');
    expect(r.arm()).toBe('already-armed');
    await r.ctl.settled();
    const pov = r.svc.povs.get('v1')!;
    expect(same(pov.bytes, data)).toBe(true);
    expect(pov.state).toBe('processing');
    const lens = pov.parts.map((p) => p.len);
    for (const len of lens.slice(0, -1)) expect(len).toBeGreaterThanOrEqual(MIN_LIVE_PART), expect(len).toBeLessThanOrEqual(MAX_PART);
    expect(lens.at(-1)).toBeLessThan(MIN_LIVE_PART);
    expect(pov.parts.map((p) => p.offset)).toEqual(lens.map((_, i) => lens.slice(0, i).reduce((a, b) => a + b, 0)));
    const q = pov.parts[0].query;
    expect([q.get('mono_basis'), q.get('clock_offset_ms'), q.get('rtt_ms')]).toEqual(['boottime', '-42', '12']);
    expect(Number.isInteger(Number(q.get('mono_ms'))) && Number.isInteger(Number(q.get('wall_ms')))).toBe(true);
    const init = r.svc.log.find((l) => l.path.endsWith('/initiate'))!.body as Record<string, unknown>;
    expect(init).toMatchObject({ member_user_id: 'u1', filename: 'capture.mp4', file_size: 0, origin: 'stream', captured_at: new Date(T0).toISOString() });
    expect(init.clock).toEqual({ offset_ms: -42, rtt_ms: 12, mono_ms: 5000, mono_basis: 'boottime', wall_ms: T0 });
    expect(r.calls).toEqual(['mark v1 s1', 'clear v1']);
    expect(r.events.map((e) => e.event)).toEqual(['stream_initiated', 'stream_first_part', 'stream_completed']);
    expect(r.toasts[0]).toMatchObject({ tone: 'info', title: 'Uploading as you play' });
    // The after-recording prompt stays away from a streamed file, and the tracker is empty again.
    expect(r.paths.covers(PATH, 1)).toBe(true);
    expect(r.paths.covers(PATH, 2)).toBe(false);
    expect(r.tracker.active).toBe(false);
  }, 60_000);

  it('a game whose events are being received is not streamed', async () => {
    const r = rig({ file: bytes(3 * MiB) });
    r.commands.get_act_status = async () => ({ receiving: true }) as never;
    r.arm({ game: { key: 'ffxiv', capabilities: { event_sources: ['act'] } } });
    await r.ctl.settled();
    expect(r.svc.log).toEqual([]);
    expect(r.paths.covers(PATH, 1)).toBe(false);
  });

  it('logs a gate that keeps a run from streaming once, and arms it when a session becomes known', async () => {
    const r = rig({ file: bytes(100) });
    r.recorder.recording = false;
    r.arm({ sessionId: null });
    r.arm({ sessionId: null });
    expect(r.events).toEqual([{ event: 'stream_not_armed', detail: { run: 1, gate: 'no-session', level: 'warn' } }]);
    expect(r.arm()).toBe('armed');
    await r.ctl.settled();
    expect(same(r.svc.povs.get('v1')!.bytes, bytes(100))).toBe(true);
  });

  it('a 409 resynchronises to the stored size and goes on; the file still arrives whole', async () => {
    const data = bytes(9 * MiB, 3);
    const r = rig({ file: data });
    r.recorder.recording = false;
    let first = true;
    r.svc.hooks.onPart = (pov, offset, body) => {
      // The service already holds the first 6 MiB (an earlier attempt whose reply was lost).
      if (first) {
        first = false;
        pov.bytes = data.slice(0, 6 * MiB);
        return { status: 409, json: { message: `Offset ${offset} does not match, but ${6 * MiB} bytes are stored` } };
      }
      void body;
      return null;
    };
    r.arm();
    await r.ctl.settled();
    const pov = r.svc.povs.get('v1')!;
    expect(pov.parts.map((p) => p.offset)).toEqual([6 * MiB]);
    expect(same(pov.bytes, data)).toBe(true);
    expect(pov.state).toBe('processing');
  });

  it('a part the service stored without replying goes again, and its 409 resynchronises; endless silence fails the stream', async () => {
    const data = bytes(10 * MiB, 5);
    const r = rig({ file: data });
    r.recorder.recording = false;
    let quiet = 1;
    r.svc.hooks.onPart = (pov, _offset, body) => {
      if (quiet-- <= 0) return null;
      pov.bytes = concat(pov.bytes, body);
      return { status: -1, json: null };
    };
    r.arm();
    await r.ctl.settled();
    const pov = r.svc.povs.get('v1')!;
    expect(same(pov.bytes, data)).toBe(true);
    expect(pov.state).toBe('processing');
    expect(r.sent.map((p) => p.offset)).toEqual([0, 0, 8 * MiB]);

    const silent = rig({ file: bytes(3 * MiB) });
    silent.recorder.recording = false;
    silent.svc.hooks.onPart = () => ({ status: -1, json: null });
    silent.arm();
    await silent.ctl.settled();
    expect(silent.sent.length).toBe(4);
    expect(silent.svc.povs.get('v1')!.state).toBe('failed');
    expect(silent.toasts.at(-1)?.tone).toBe('error');
  });

  it.each<[string, (off: number) => { status: number; json: unknown }, RegExp]>([
    ['a repeated 409 at the same offset', (off) => ({ status: 409, json: { message: `but ${off} bytes are stored` } }), /refused the part at 0 bytes again/],
    ['a 409 naming more than the file holds', () => ({ status: 409, json: { message: 'but 99999999 bytes are stored' } }), /99999999 bytes stored/],
    ['a reply that does not move forward', () => ({ status: 200, json: { size: 0 } }), /0 bytes after a part/],
    ['a reply without a size', () => ({ status: 200, json: {} }), /no bytes after a part/],
    ['a refusal', () => ({ status: 413, json: { message: 'Too large' } }), /Too large/]
  ])('%s fails the stream with a clear message', async (_name, answer, text) => {
    const r = rig({ file: bytes(3 * MiB) });
    r.recorder.recording = false;
    r.svc.hooks.onPart = (_pov, off) => answer(off);
    r.arm();
    await r.ctl.settled();
    expect(r.sleeps()).toBeLessThan(5);
    expect(r.toasts.at(-1)!.tone).toBe('error');
    expect(r.toasts.at(-1)!.title).toMatch(text);
    expect(r.events.at(-1)).toMatchObject({ event: 'stream_failed', detail: { video_id: 'v1' } });
    expect(r.svc.povs.get('v1')!.state).toBe('failed');
    expect(r.calls.at(-1)).toBe('clear v1');
    expect(r.paths.covers(PATH, 1)).toBe(false);
  });

  it('a recording that produced no bytes posts fail with the no-footage text', async () => {
    const r = rig({ file: new Uint8Array(0) });
    r.recorder.recording = false;
    r.arm();
    await r.ctl.settled();
    expect(r.svc.povs.get('v1')).toMatchObject({ state: 'failed', failBody: { error_message: NO_FOOTAGE_FAIL_TEXT } });
    expect(r.events.at(-1)).toEqual({ event: 'stream_failed', detail: { run: 1, video_id: 'v1', reason: 'empty' } });
    expect(r.toasts.at(-1)).toMatchObject({ tone: 'error', title: NO_FOOTAGE_TOAST });
    expect(r.calls).toEqual(['mark v1 s1', 'clear v1']);
  });

  it('a POV moved from the HUD streams into the new session; a move by the service retargets with notice', async () => {
    const data = bytes(5 * MiB);
    const r = rig({
      grow: (n) => {
        r.file.data = data.subarray(0, Math.min(data.length, n * MiB));
        if (n === 1) r.streams.move('v1', 's2');
        if (n === 5) r.recorder.recording = false;
      }
    });
    let parts = 0;
    r.svc.hooks.onPart = (pov) => {
      // The manager's move lands on the service: the POV belongs to s2 from then on.
      if (r.streams.sessionOf('v1') === 's2') pov.session = 's2';
      parts += 1;
      if (parts === 2) pov.session = 's9';
      return null;
    };
    r.arm();
    await r.ctl.settled();
    const pov = r.svc.povs.get('v1')!;
    expect(same(pov.bytes, data)).toBe(true);
    const partPaths = r.svc.log.filter((l) => l.path.includes('/parts')).map((l) => l.path.split('/')[3]);
    expect(partPaths[0]).toBe('s2');
    expect(r.svc.log.find((l) => l.path.endsWith('/complete'))!.path).toContain('/s9/');
    expect(r.calls).toContain('mark v1 s2');
    expect(r.calls).toContain('mark v1 s9');
    expect(r.retargets).toEqual(['s9']);
    expect(r.toasts.find((t) => t.title === 'Recording moved')!.body).toBe('A manager moved this recording to Friday reclear. It keeps uploading there.');
  });

  // An unmarked stream (its sidecar could not be marked) reads by path, which only its own run can vouch for.
  it.each([
    {
      when: 'the recording stops: the run is still current, so the tail the recorder finished goes too',
      change: (r: ReturnType<typeof rig>, data: Uint8Array) => {
        r.file.data = data;
        r.recorder.recording = false;
      },
      whole: true
    },
    {
      when: 'a new recording starts at the same path: the stream ends with what it sent and reads nothing of it',
      change: (r: ReturnType<typeof rig>) => {
        r.recorder.run = 2;
        r.file.data = bytes(3 * MiB, 99);
      },
      whole: false
    }
  ])('unmarked stream, $when', async ({ change, whole }) => {
    const data = bytes(4 * MiB + 10);
    const r = rig({
      grow: (n) => {
        // 1 MiB a wait: one 2 MiB part goes while live, then the change.
        if (n < 3) r.file.data = data.subarray(0, n * MiB);
        if (n === 3) change(r, data);
      }
    });
    r.commands.mark_recording_stream = async () => {
      throw new Error('read-only sidecar');
    };
    r.arm();
    await r.ctl.settled();
    const pov = r.svc.povs.get('v1')!;
    expect(pov.state).toBe('processing');
    expect(r.sent.every((p) => p.videoId === null && p.run === 1)).toBe(true);
    expect(same(pov.bytes, whole ? data : data.subarray(0, 2 * MiB))).toBe(true);
  });

  it('a marked stream follows its capture when the back end moves the file', async () => {
    const data = bytes(3 * MiB);
    const r = rig({ file: data.slice(0, 2 * MiB) });
    r.commands.stream_file_size = async (p) => (p === r.file.path ? r.file.data.length : null);
    let moved = false;
    r.svc.hooks.onPart = () => {
      if (!moved) {
        moved = true;
        r.file.path = '/rec/moved/capture.mp4';
        r.file.data = data;
        r.recorder.recording = false;
        r.pending.push({ file_path: r.file.path, video_id: 'v1', session_id: 's1', size: data.length, fragmented: true, live: false });
      }
      return null;
    };
    r.commands.read_stream_range = async (p, _v, off, len) => {
      if (p !== r.file.path) throw new Error('gone');
      return r.file.data.slice(off, off + len).buffer;
    };
    r.arm();
    await r.ctl.settled();
    expect(same(r.svc.povs.get('v1')!.bytes, data)).toBe(true);
    expect(r.paths.covers('/rec/moved/capture.mp4', 1)).toBe(true);
  });
});

// ---- Resume at start-up ----

describe('resume of interrupted streams', () => {
  async function interrupted(stored: number, localLen: number) {
    const r = rig({ file: bytes(localLen) });
    r.recorder.recording = false;
    const pov: Pov = { session: 's1', bytes: bytes(stored), state: 'uploading', parts: [] };
    r.svc.povs.set('v7', pov);
    r.pending.push({ file_path: PATH, video_id: 'v7', session_id: 's1', size: localLen, fragmented: true, live: false });
    r.pending.push({ file_path: '/rec/now.mp4', video_id: 'v8', session_id: 's1', size: 5, fragmented: true, live: true });
    return { r, pov };
  }

  it('sends only the bytes past the service size, completes and says so', async () => {
    const { r, pov } = await interrupted(9 * MiB, 20 * MiB + 5);
    await r.ctl.resume();
    await r.ctl.resume();
    expect(same(pov.bytes, bytes(20 * MiB + 5))).toBe(true);
    expect(pov.parts.map((p) => p.offset)).toEqual([9 * MiB, 17 * MiB]);
    expect(pov.state).toBe('processing');
    expect(r.toasts).toEqual([{ tone: 'info', title: 'Finished an interrupted upload', body: 'Lorvek closed before a recording finished uploading. The last 11.5 MB are on the server now.' }]);
    expect(r.events.at(-1)).toEqual({ event: 'stream_resume_completed', detail: { video_id: 'v7', sent: 11 * MiB + 5 } });
    expect(r.calls).toEqual(['clear v7']);
  }, 60_000);

  it('a POV moved to another session is resumed there, and the sidecar names it', async () => {
    const { r, pov } = await interrupted(MiB, 2 * MiB);
    pov.session = 's2';
    await r.ctl.resume();
    expect(r.calls).toEqual(['mark v7 s2', 'clear v7']);
    expect(pov.bytes.length).toBe(2 * MiB);
    expect(pov.state).toBe('processing');
  });

  it.each<[string, (r: ReturnType<typeof rig>, pov: Pov) => void, string, string[]]>([
    ['403 (another account) keeps the entry', (r) => (r.svc.hooks.listStatus = 403), 'kept', []],
    ['503 keeps the entry', (r) => (r.svc.hooks.listStatus = 503), 'kept', []],
    ['a 404 of the POV drops it', (r) => r.svc.povs.delete('v7'), 'dropped', ['clear v7']],
    ['a settled POV drops it', (_r, pov) => (pov.state = 'ready'), 'dropped', ['clear v7']],
    ['a stored size past the file keeps it', (_r, pov) => (pov.bytes = bytes(3 * MiB)), 'kept', []]
  ])('%s', async (_name, setup, kind, calls) => {
    const { r, pov } = await interrupted(MiB, 2 * MiB);
    setup(r, pov);
    const result = await r.ctl.resumeOne(r.pending[0]);
    expect(result.kind).toBe(kind);
    expect(r.calls).toEqual(calls);
    expect(pov.state === 'failed').toBe(false);
  });

  it('a 409 on resume posts fail only when the service holds no bytes', async () => {
    for (const stored of [0, MiB]) {
      const { r, pov } = await interrupted(stored, stored);
      r.svc.hooks.onPart = () => ({ status: 409, json: { message: 'conflict' } });
      const fetchComplete = r.svc.client.post.bind(r.svc.client);
      r.svc.client.post = (async (p: string, b?: unknown) => {
        if (p.endsWith('/complete')) return Promise.reject(new (await import('$lib/shared/api/client')).ApiError(409, { error: 'conflict', message: 'Nothing to complete', status: 409 }));
        return fetchComplete(p, b);
      }) as typeof r.svc.client.post;
      const result = await r.ctl.resumeOne(r.pending[0]);
      if (stored === 0) {
        expect(result.kind).toBe('dropped');
        expect(pov.failBody).toEqual({ error_message: NO_FOOTAGE_FAIL_TEXT });
        expect(r.events.at(-1)).toEqual({ event: 'stream_resume_failed', detail: { video_id: 'v7', reason: 'empty' } });
      } else {
        expect(result.kind).toBe('kept');
        expect(pov.state).toBe('uploading');
        expect(r.calls).toEqual([]);
      }
      expect(r.tracker.active).toBe(false);
    }
  });
});
