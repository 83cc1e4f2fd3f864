import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecorderStore, fileNameOf, type RecorderDeps } from './recorder.svelte';
import type { RecordingConfig, RecordingStatus } from '$lib/shared/types';
import type { SaveBufferOptions } from '$lib/shared/commands';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

const idle: RecordingStatus = { recording: false, file_path: null, session_dir: null, segment_count: 0, duration_secs: 0, backend: null };
const running = (over: Partial<RecordingStatus> = {}): RecordingStatus => ({
  recording: true,
  file_path: '/v/saved/session_1/capture.mp4',
  session_dir: '/v/saved/session_1',
  segment_count: 1,
  duration_secs: 0,
  backend: 'wgc:windows',
  ...over
});

type Mocked<T> = { [K in keyof T]: T[K] extends (...a: infer A) => infer R ? ReturnType<typeof vi.fn<(...a: A) => R>> : T[K] };
type TestDeps = Mocked<Omit<RecorderDeps, 'covers'>> & { covers?: RecorderDeps['covers']; status: RecordingStatus };

function deps(over: Partial<Omit<TestDeps, 'get_recording_status' | 'start_recording' | 'stop_recording' | 'save_buffer'>> & Partial<RecorderDeps> = {}): TestDeps {
  const d = {} as TestDeps;
  d.status = idle;
  d.get_recording_status = vi.fn(async () => d.status);
  d.start_recording = vi.fn(async (_c?: RecordingConfig | null) => running());
  d.stop_recording = vi.fn(async () => ({ ...idle, file_path: '/v/saved/session_1/capture.mp4' }) as RecordingStatus);
  d.save_buffer = vi.fn(async (_s: number | null | undefined, _o?: SaveBufferOptions) => '/v/clips/clip_1.mp4');
  d.now = vi.fn(() => Date.now());
  for (const [k, v] of Object.entries(over)) {
    const fn = d[k as keyof TestDeps] as unknown as { mockImplementation?: (f: unknown) => void };
    if (typeof v === 'function' && fn?.mockImplementation && k !== 'covers') fn.mockImplementation(v);
    else (d as Record<string, unknown>)[k] = v;
  }
  return d;
}

describe('RecorderStore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['encoder on the CPU', { encoder: { kind: 'x', label: 'x', reason: '', codec: 'h264', on_cpu: true } }, false, true],
    ['encoder null', { encoder: null }, true, false],
    ['no encoder key', {}, true, true]
  ] as const)('applying a status with %s', (_n, extra, before, after) => {
    const store = new RecorderStore(deps());
    store.onCpu = before;
    store.apply(running(extra as Partial<RecordingStatus>));
    expect(store.onCpu).toBe(after);
    store.apply(idle);
    expect(store.onCpu).toBe(false);
  });

  it('tells the lists of local captures when a recording starts, ends or a clip is saved, and not on a poll that changes nothing', async () => {
    const d = deps();
    const store = new RecorderStore(d);
    const seen = () => localChanges.version;
    let at = seen();
    await store.start(null);
    expect(seen()).toBe(++at);
    d.status = running();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(seen()).toBe(at);
    await store.saveBuffer(60);
    expect(seen()).toBe(++at);
    await store.stop();
    expect(seen()).toBe(++at);
    store.dispose();
  });

  it('the capture kind comes from the started configuration, stays after the stop and is replaced by the next start', async () => {
    const d = deps({ start_recording: async () => running() });
    const store = new RecorderStore(d);
    await store.start({ video_source_kind: 'window' } as RecordingConfig);
    expect(store.captureKind).toBe('window');
    await store.stop();
    expect(store.captureKind).toBe('window');
    await store.start({ video_source_kind: 'monitor' } as RecordingConfig);
    expect(store.captureKind).toBe('monitor');
    await store.start(null);
    expect(store.captureKind).toBeNull();
    store.dispose();
  });

  it('a status carries its reason, notices, file and bytes; a run rises only on the change to recording', () => {
    const store = new RecorderStore(deps());
    store.apply(running({ duration_secs: 12.7, output_bytes: 500, audio_notices: ['a'], exit_reason: 'gone' }));
    expect([store.run, store.runStartedAtMs, store.recSecs, store.outputBytes]).toEqual([1, 1_000_000 - 12_700, 12, 500]);
    expect(store.audioNotices).toEqual(['a']);
    expect(store.exitReason).toBe('gone');
    store.apply(running({ duration_secs: 13 }));
    expect([store.run, store.outputBytes, store.exitReason]).toEqual([1, null, null]);
    expect(store.audioNotices).toEqual([]);
    store.apply(idle);
    store.apply(running());
    expect(store.run).toBe(2);
  });

  it('hydrate during a recording raises the run, backdates the start and runs poll and clock', async () => {
    const d = deps({ status: running({ duration_secs: 65 }) });
    const store = new RecorderStore(d);
    await store.hydrate();
    expect([store.run, store.recSecs, store.runStartedAtMs]).toEqual([1, 65, 1_000_000 - 65_000]);
    d.status = running({ duration_secs: 65 }); // the poll keeps saying 65 s; the clock counts between polls
    await vi.advanceTimersByTimeAsync(750);
    expect(store.recSecs).toBe(65);
    d.get_recording_status.mockImplementation(async () => running({ duration_secs: 67 }));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.recSecs).toBe(67);
    // Polls that fail are only logged; the clock counts on from the last duration.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    d.get_recording_status.mockImplementation(async () => Promise.reject('busy'));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(store.recSecs).toBe(69);
    expect(warn).toHaveBeenCalledWith('Recording status poll failed', 'busy');
    warn.mockRestore();
    store.dispose();
  });

  it('hydrate that fails is logged and leaves the store empty', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const store = new RecorderStore(deps({ get_recording_status: async () => Promise.reject('no bridge') }));
    await store.hydrate();
    expect(warn).toHaveBeenCalledWith('Recording hydrate failed', 'no bridge');
    expect([store.recording, store.run]).toEqual([false, 0]);
    warn.mockRestore();
  });

  it('stopping a continuous recording offers its file; stopping a buffered one offers nothing', async () => {
    const store = new RecorderStore(deps());
    await store.start({ buffer_mode: false });
    await vi.advanceTimersByTimeAsync(3_000);
    await store.stop();
    expect(store.pendingUpload).toEqual({ path: '/v/saved/session_1/capture.mp4', fileName: 'capture.mp4', stoppedAtEpochMs: 1_003_000, run: 1 });
    expect(store.promptAvailable).toBe(true);

    await store.start({ buffer_mode: true, video_source_kind: 'monitor' });
    expect([store.pendingUpload, store.bufferMode, store.captureKind]).toEqual([null, true, 'monitor']);
    await store.stop();
    expect(store.pendingUpload).toBeNull();
    expect(store.bufferMode).toBe(false);
    // No timer runs after a stop.
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a file the live stream already carried is not offered', async () => {
    const store = new RecorderStore(deps({ covers: (path, run) => path.endsWith('capture.mp4') && run === 1 }));
    await store.start({});
    await store.stop();
    expect(store.pendingUpload).toBeNull();
  });

  it('a recorder that stops on its own keeps the poll and the clock and offers nothing for upload', async () => {
    const d = deps();
    const store = new RecorderStore(d);
    await store.start({});
    d.get_recording_status.mockImplementation(async () => ({ ...idle, duration_secs: null, file_path: '/v/saved/session_1/capture.mp4', exit_reason: 'ffmpeg exited (exit code: 1)' }));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.recording).toBe(false);
    expect(store.exitReason).toBe('ffmpeg exited (exit code: 1)');
    expect(store.recordingFilePath).toBe('/v/saved/session_1/capture.mp4');
    expect(store.pendingUpload).toBeNull();
    const calls = d.get_recording_status.mock.calls.length;
    const secs = store.recSecs;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(d.get_recording_status.mock.calls.length).toBeGreaterThanOrEqual(calls + 4);
    expect(store.recSecs).toBeGreaterThan(secs);
    expect(store.pendingUpload).toBeNull();
    // The next start ends that: its own poll replaces the old one.
    d.get_recording_status.mockImplementation(async () => d.status);
    await store.start({});
    expect(store.exitReason).toBeNull();
    await store.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('while a stop runs no poll offers the unfinished file, and a poll sent before the stop changes nothing', async () => {
    const d = deps();
    const store = new RecorderStore(d);
    await store.start({});
    // A poll already on its way when the stop begins, answered after the stop has finished.
    let answerPoll!: (s: RecordingStatus) => void;
    d.get_recording_status.mockImplementationOnce(() => new Promise((ok) => (answerPoll = ok)));
    await vi.advanceTimersByTimeAsync(1_000);
    let finishStop!: (s: RecordingStatus) => void;
    d.stop_recording.mockImplementationOnce(() => new Promise((ok) => (finishStop = ok)));
    const stopping = store.stop();
    d.status = { ...idle, file_path: '/v/saved/session_1/capture.mp4' };
    const polls = d.get_recording_status.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(d.get_recording_status.mock.calls.length).toBe(polls);
    expect(store.pendingUpload).toBeNull();
    finishStop({ ...idle, file_path: '/v/saved/session_1/capture.mp4' });
    await stopping;
    expect(store.pendingUpload?.path).toBe('/v/saved/session_1/capture.mp4');
    answerPoll(running());
    await vi.advanceTimersByTimeAsync(0);
    expect([store.recording, store.pendingUpload?.path]).toEqual([false, '/v/saved/session_1/capture.mp4']);
  });

  it('a failed start changes nothing; a failed stop keeps recording and the poll', async () => {
    const d = deps({ start_recording: async () => Promise.reject('ffmpeg was not found') });
    const store = new RecorderStore(d);
    await expect(store.start({})).rejects.toBe('ffmpeg was not found');
    expect([store.recording, store.run, vi.getTimerCount()]).toEqual([false, 0, 0]);

    d.start_recording.mockImplementation(async () => running());
    d.stop_recording.mockImplementation(async () => Promise.reject('Not recording'));
    await store.start({});
    d.status = running({ duration_secs: 9 });
    await expect(store.stop()).rejects.toBe('Not recording');
    expect(store.recording).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.recSecs).toBe(9);
    store.dispose();
  });

  it('a stop that saved nothing offers no file and keeps its words until dismissed or the next start', async () => {
    const d = deps();
    const store = new RecorderStore(d);
    await store.start({});
    const nothing = 'Nothing was recorded: no picture reached the capture file before the recording stopped.';
    d.stop_recording.mockImplementationOnce(async () => Promise.reject(nothing));
    await expect(store.stop()).rejects.toBe(nothing);
    expect([store.pendingUpload, store.promptAvailable, store.stopError]).toEqual([null, false, nothing]);
    store.clearStopError();
    expect(store.stopError).toBeNull();

    d.stop_recording.mockImplementationOnce(async () => Promise.reject(new Error('ffmpeg wait task failed')));
    await expect(store.stop()).rejects.toThrow();
    expect(store.stopError).toBe('ffmpeg wait task failed');
    await store.start({});
    expect(store.stopError).toBeNull();
    await store.stop();
    expect([store.stopError, store.pendingUpload?.fileName]).toEqual([null, 'capture.mp4']);
    store.dispose();
  });

  it('save buffer offers the clip, or keeps the error until cleared', async () => {
    const d = deps();
    const store = new RecorderStore(d);
    await store.start({ buffer_mode: true });
    expect(await store.saveBuffer(90, { label: 'Pull 3' })).toBe('/v/clips/clip_1.mp4');
    expect(d.save_buffer).toHaveBeenCalledWith(90, { label: 'Pull 3' });
    expect(store.pendingUpload?.fileName).toBe('clip_1.mp4');
    d.save_buffer.mockImplementation(async () => Promise.reject(new Error('Buffer is empty')));
    await expect(store.saveBuffer(30)).rejects.toThrow('Buffer is empty');
    expect(store.saveError).toBe('Buffer is empty');
    store.clearSaveError();
    expect(store.saveError).toBeNull();
    store.dispose();
  });

  it.each([
    ['C:\\Videos\\a.mp4', 'a.mp4'],
    ['/v/b.mp4', 'b.mp4'],
    ['plain.mp4', 'plain.mp4']
  ])('file name of %s', (path, name) => expect(fileNameOf(path)).toBe(name));
});
