import { describe, expect, it, vi } from 'vitest';
import { BUILTIN_RECORDING_DEFAULTS, type RecordingDefaults } from '$lib/shared/recording-defaults';
import type { RecordingConfig, RecordingStatus } from '$lib/shared/types';
import { RecordingTarget, type RecordingSources } from '../recording/capture.svelte';
import { AutoClip, AutoRecord, SegmentRelay, AUTO_START_FAILED_TEXT } from './controllers';

const catalog: RecordingSources = {
  backend: 'wgc:windows',
  session_type: 'x11',
  video_sources: [
    { kind: 'monitor', id: '1', label: 'Display 1', note: null, app: null },
    { kind: 'window', id: '77', label: 'FINAL', note: null, app: 'ffxiv_dx11.exe' }
  ],
  audio_sources: [{ id: 'win-loopback:default', label: 'System audio', is_default: true, kind: 'device' }],
  supports_region_picker: false,
  warnings: [],
  recommended_video_source_kind: 'monitor',
  recommended_video_source_id: '1',
  recommended_audio_source_ids: ['win-loopback:default']
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

function recordRig(over: Partial<RecordingDefaults> = {}) {
  const state = { recording: false, auto: false };
  const target = new RecordingTarget();
  target.set({ groupId: 'g0', sessionId: 's-manual', sessionTitle: 'Mine', created: false });
  const warn = vi.fn();
  const starts: RecordingConfig[] = [];
  let gate: ReturnType<typeof deferred<void>> | null = null;
  const deps = {
    defaults: () => ({ ...BUILTIN_RECORDING_DEFAULTS, ...over }),
    defaultsConfig: () => ({ framerate: 30 }) as RecordingConfig,
    recording: () => state.recording,
    autoStarted: () => state.auto,
    refreshCatalog: vi.fn(async () => catalog),
    activeGroupId: () => 'g1',
    processHint: () => 'ffxiv_dx11.exe',
    remembered: () => null,
    target,
    start: vi.fn(async (config: RecordingConfig) => {
      starts.push(config);
      if (gate) await gate.promise;
      state.recording = true;
      state.auto = true;
      return { recording: true } as RecordingStatus;
    }),
    stop: vi.fn(async () => {
      state.recording = false;
      state.auto = false;
    }),
    startNotes: vi.fn(),
    warn
  };
  const ctl = new AutoRecord(deps);
  return { ctl, deps, state, target, warn, starts, hold: () => (gate = deferred<void>()), release: () => gate!.resolve() };
}

describe('auto-record', () => {
  it('buffers the game window while the game runs and stops when it ends', async () => {
    const r = recordRig();
    await r.ctl.handle({ running: true });
    expect(r.starts).toHaveLength(1);
    expect(r.starts[0]).toMatchObject({ framerate: 30, buffer_mode: true, video_source_kind: 'window', video_source_id: '77' });
    expect(r.target.current).toEqual({ groupId: 'g1', sessionId: 'auto', sessionTitle: null, created: false });
    expect(r.deps.startNotes).toHaveBeenCalledTimes(1);
    await r.ctl.handle({ running: true }); // a repeated event starts nothing more
    expect(r.starts).toHaveLength(1);
    await r.ctl.handle({ running: false });
    expect(r.deps.stop).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['buffer mode off', { bufferMode: false }],
    ['auto-record off', { autoRecordOnFfxiv: false }]
  ])('records nothing with %s', async (_name, over) => {
    const r = recordRig(over);
    await r.ctl.handle({ running: true });
    expect(r.deps.start).not.toHaveBeenCalled();
  });

  it('leaves a recording the user started by hand running when the game ends', async () => {
    const r = recordRig();
    r.state.recording = true; // manual: not auto-started
    await r.ctl.handle({ running: true });
    await r.ctl.handle({ running: false });
    expect(r.deps.start).not.toHaveBeenCalled();
    expect(r.deps.stop).not.toHaveBeenCalled();
  });

  it('stops once the start settles when the game ended meanwhile', async () => {
    const r = recordRig();
    r.hold();
    const starting = r.ctl.handle({ running: true });
    await vi.waitFor(() => expect(r.deps.start).toHaveBeenCalled());
    await r.ctl.handle({ running: false });
    expect(r.deps.stop).not.toHaveBeenCalled();
    r.release();
    await starting;
    expect(r.deps.stop).toHaveBeenCalledTimes(1);
    expect(r.state.recording).toBe(false);
  });

  it('restores the target and tells the user when the start fails', async () => {
    const r = recordRig();
    const told: string[] = [];
    const ctl = new AutoRecord({ ...r.deps, startFailed: (m) => told.push(m) });
    r.deps.start.mockRejectedValueOnce(new Error('The recordings folder was not chosen in the folder dialog'));
    await ctl.handle({ running: true });
    r.deps.start.mockRejectedValueOnce('');
    await ctl.handle({ running: true });
    expect(r.target.current?.sessionId).toBe('s-manual');
    expect(r.warn).toHaveBeenCalledWith(AUTO_START_FAILED_TEXT, expect.any(Error));
    expect(r.deps.startNotes).not.toHaveBeenCalled();
    expect(told).toEqual(['The recordings folder was not chosen in the folder dialog', 'the recorder did not start']);
  });

  it.each([
    // [what the watcher says now, the back end already records, starts]
    ['a game already running', { running: true, pid: 42 }, false, 1],
    ['no game', { running: false }, false, 0],
    ['a game running while a recording survives a reload', { running: true, pid: 42 }, true, 0]
  ])('catches up at mount with %s', async (_name, current, busy, starts) => {
    const r = recordRig();
    const ctl = new AutoRecord({ ...r.deps, currentProcess: async () => current, backEndRecording: async () => busy });
    await ctl.catchUp();
    expect(r.starts).toHaveLength(starts);
    // The watcher's own first report arriving as well starts nothing more.
    if (starts) await ctl.handle(current);
    expect(r.starts).toHaveLength(starts);
    expect(r.deps.stop).not.toHaveBeenCalled();
  });

  it('catches up with nothing when the watcher cannot be asked', async () => {
    const r = recordRig();
    const ctl = new AutoRecord({ ...r.deps, currentProcess: async () => Promise.reject(new Error('no bridge')) });
    await ctl.catchUp();
    expect(r.deps.start).not.toHaveBeenCalled();
    expect(r.warn).toHaveBeenCalledWith(AUTO_START_FAILED_TEXT, expect.any(Error));
  });
});

function clipRig(game: string | null = 'ffxiv') {
  const state = { recording: true, buffer: true, now: 1_000_000 };
  const saves: [number, Record<string, unknown>][] = [];
  const ctl = new AutoClip({
    listZones: async () => [{ game_key: 'ffxiv', zone_id: '4f', display_name: 'Nope', recordable: false }],
    activeGame: async () => game,
    defaults: () => BUILTIN_RECORDING_DEFAULTS,
    recording: () => state.recording,
    bufferMode: () => state.buffer,
    saveBuffer: vi.fn(async (s: number, o: Record<string, unknown>) => {
      saves.push([s, o]);
      return '/v/clip.mp4';
    }),
    now: () => state.now
  });
  return { ctl, state, saves };
}

describe('auto-clip', () => {
  it('saves the segment with its margins and its details', async () => {
    const c = clipRig();
    await c.ctl.load();
    void c.ctl.started({ zone_id: '3E', zone_name: 'AAC Light-heavyweight M4 (Savage)', at_epoch: 1_700_000_000 });
    c.state.now += 40_000;
    await c.ctl.ended({ zone_id: '3E', zone_name: 'AAC Light-heavyweight M4 (Savage)', at_epoch: 1_700_000_040, outcome: 'wipe', index: 3 });
    await vi.waitFor(() => expect(c.saves).toHaveLength(1));
    expect(c.saves[0]).toEqual([
      55,
      {
        label: 'AAC Light-heavyweight M4',
        combatStartedAtUtc: '2023-11-14T22:13:20.000Z',
        combatEndedAtUtc: '2023-11-14T22:14:00.000Z',
        zoneId: '3E',
        zoneName: 'AAC Light-heavyweight M4 (Savage)',
        outcome: 'wipe',
        index: 3
      }
    ]);
  });

  it.each([
    ['no recording', { recording: false }, 'Sastasha', '1'],
    ['a continuous recording', { buffer: false }, 'Sastasha', '1'],
    ['a zone the catalogue marks not recordable', {}, 'The Omega Protocol (Ultimate)', '4F'],
    ['pvp frontlines (off by default)', {}, 'The Borderland Ruins (Secure)', '1']
  ])('saves nothing for %s', async (_n, over, name, zone) => {
    const c = clipRig();
    await c.ctl.load();
    Object.assign(c.state, over);
    void c.ctl.started({ zone_id: zone, zone_name: name, at_epoch: 1 });
    await c.ctl.ended({ zone_id: zone, zone_name: name, at_epoch: 2 });
    await c.ctl.settled();
    expect(c.saves).toHaveLength(0);
  });

  it('does nothing for an end without a start, and a new start replaces the segment', async () => {
    const c = clipRig('cs2');
    await c.ctl.ended({ at_epoch: 5 });
    void c.ctl.started({ zone_id: 'a', zone_name: 'First', at_epoch: 1 });
    void c.ctl.started({ zone_id: 'b', zone_name: 'de_mirage', at_epoch: 2 });
    await c.ctl.ended({ at_epoch: 3 });
    await vi.waitFor(() => expect(c.saves).toHaveLength(1));
    expect(c.saves[0][1]).toMatchObject({ label: 'de_mirage', zoneId: 'b' });
  });

  it('falls back to the names when the catalogue cannot be read', async () => {
    const warn = vi.fn();
    const ctl = new AutoClip({
      listZones: async () => Promise.reject(new Error('offline')),
      activeGame: async () => null,
      defaults: () => BUILTIN_RECORDING_DEFAULTS,
      recording: () => true,
      bufferMode: () => true,
      saveBuffer: async () => '',
      now: () => 0,
      warn
    });
    await ctl.load();
    expect(ctl.zones).toEqual([]);
    expect(warn).toHaveBeenCalledWith('Zone catalogue unavailable; using the name heuristic', expect.any(Error));
  });
});

describe('segment relay', () => {
  function relayRig() {
    const state = { sid: 's1' as string | null, user: 'u9' as string | null, local: false };
    const initiate = vi.fn(async (sid: string) => ({ import: { id: `imp-${sid}` } }));
    const stream = vi.fn(async () => ({}));
    const relay = new SegmentRelay({
      session: () => state.sid,
      userId: () => state.user,
      localMode: () => state.local,
      initiate,
      stream,
      warn: vi.fn()
    });
    const pull = async (zone: string) => {
      relay.started({ zone_id: zone, zone_name: `Zone ${zone}`, at_epoch: 100 });
      await relay.ended({ zone_id: zone, zone_name: `Zone ${zone}`, at_epoch: 160, outcome: 'clear', index: 2 });
    };
    return { state, initiate, stream, pull, relay };
  }

  it('shares one live import per session and opens a new one when the session changes', async () => {
    const r = relayRig();
    await r.pull('1');
    await r.pull('2');
    r.state.sid = 's2';
    await r.pull('3');
    expect(r.initiate.mock.calls).toEqual([
      ['s1', { filename: 'live', source_type: 'stream', source_hash: 'stream:s1:u9' }],
      ['s2', { filename: 'live', source_type: 'stream', source_hash: 'stream:s2:u9' }]
    ]);
    expect(r.stream.mock.calls.map((c) => (c as unknown[]).slice(0, 2))).toEqual([
      ['s1', 'imp-s1'],
      ['s1', 'imp-s1'],
      ['s2', 'imp-s2']
    ]);
    expect((r.stream.mock.calls[0] as unknown[])[2]).toEqual({
      fights: [
        {
          title: 'Zone 1',
          started_at: '1970-01-01T00:01:40.000Z',
          ended_at: '1970-01-01T00:02:40.000Z',
          zone_id: '1',
          zone_name: 'Zone 1',
          status: 'clear',
          pull_index: 2
        }
      ]
    });
  });

  it.each([
    ['no session', { sid: null }],
    ['no user', { user: null }],
    ['local mode', { local: true }]
  ])('sends nothing with %s', async (_n, over) => {
    const r = relayRig();
    Object.assign(r.state, over);
    await r.pull('1');
    expect(r.initiate).not.toHaveBeenCalled();
    expect(r.stream).not.toHaveBeenCalled();
  });

  it('does not send a segment whose import could not be opened, and tries again next time', async () => {
    const r = relayRig();
    r.initiate.mockRejectedValueOnce(new Error('503'));
    await r.pull('1');
    expect(r.stream).not.toHaveBeenCalled();
    await r.pull('2');
    expect(r.initiate).toHaveBeenCalledTimes(2);
    expect(r.stream).toHaveBeenCalledTimes(1);
  });
});
