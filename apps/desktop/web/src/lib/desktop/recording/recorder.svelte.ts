/**
 * The interface's one mirror of the back end's recorder: every start, stop and save of the interface
 * goes through here, and everything that shows the recording reads it from here.
 */
import type { RecordingConfig, RecordingStatus } from '$lib/shared/types';
import type { SaveBufferOptions } from '$lib/shared/commands';
import * as commands from '$lib/shared/commands';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

export const POLL_MS = 1_000;
export const CLOCK_MS = 250;
export const HYDRATE_FAILED_TEXT = 'Recording hydrate failed';
export const POLL_FAILED_TEXT = 'Recording status poll failed';

export interface PendingUpload {
  path: string;
  fileName: string;
  stoppedAtEpochMs: number;
  run: number;
}

export interface RecorderDeps {
  get_recording_status(): Promise<RecordingStatus>;
  start_recording(config?: RecordingConfig | null): Promise<RecordingStatus>;
  stop_recording(): Promise<RecordingStatus>;
  save_buffer(seconds: number | null | undefined, options?: SaveBufferOptions): Promise<string>;
  now(): number;
  /** True when the live stream of that run already carried the file (nothing to offer then). */
  covers?(path: string, run: number): boolean;
}

/** The part of a path after its last "/" or "\". */
export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? path : path.slice(i + 1);
}

const defaultDeps = (): RecorderDeps => ({
  get_recording_status: commands.get_recording_status,
  start_recording: commands.start_recording,
  stop_recording: commands.stop_recording,
  save_buffer: commands.save_buffer,
  now: () => Date.now()
});

export class RecorderStore {
  recording = $state(false);
  recSecs = $state(0);
  run = $state(0);
  runStartedAtMs = $state<number | null>(null);
  recordingFilePath = $state<string | null>(null);
  sessionDir = $state<string | null>(null);
  segmentCount = $state(0);
  backend = $state<string | null>(null);
  outputBytes = $state<number | null>(null);
  exitReason = $state<string | null>(null);
  audioNotices = $state<string[]>([]);
  onCpu = $state(false);
  bufferMode = $state(false);
  captureKind = $state<string | null>(null);
  autoStarted = $state(false);
  saveError = $state<string | null>(null);
  /** Bumped on every applied status, so watchers can evaluate once per status. */
  statusTick = $state(0);
  #pending = $state<PendingUpload | null>(null);

  #base = 0;
  #baseAt: number | null = null;
  #poll: ReturnType<typeof setInterval> | null = null;
  #clock: ReturnType<typeof setInterval> | null = null;
  /** Counts starts and stops: a poll that was sent before one of them answers for an older state. */
  #turn = 0;
  readonly #deps: RecorderDeps;

  constructor(deps: Partial<RecorderDeps> = {}) {
    this.#deps = { ...defaultDeps(), ...deps };
  }

  get pendingUpload(): PendingUpload | null {
    const p = this.#pending;
    if (!p) return null;
    if (this.#deps.covers?.(p.path, p.run)) return null;
    return p;
  }
  get promptAvailable(): boolean {
    return this.pendingUpload !== null;
  }

  /** Applies one status from any source (poll, hydrate, start, stop). */
  apply(status: RecordingStatus): void {
    const now = this.#deps.now();
    const wasRecording = this.recording;
    if (Object.hasOwn(status, 'encoder')) this.onCpu = status.encoder?.on_cpu === true;
    if (!status.recording) this.onCpu = false;
    this.exitReason = typeof status.exit_reason === 'string' ? status.exit_reason : null;
    this.audioNotices = Array.isArray(status.audio_notices) ? [...status.audio_notices] : [];
    const duration = typeof status.duration_secs === 'number' && Number.isFinite(status.duration_secs) ? status.duration_secs : null;
    if (status.recording && !wasRecording) {
      this.run += 1;
      this.runStartedAtMs = now - (duration ?? 0) * 1000;
    }
    this.recording = !!status.recording;
    this.recordingFilePath = status.file_path ?? null;
    this.sessionDir = status.session_dir ?? null;
    this.segmentCount = typeof status.segment_count === 'number' ? status.segment_count : 0;
    this.backend = status.backend ?? null;
    this.outputBytes = typeof status.output_bytes === 'number' ? status.output_bytes : null;
    if (duration !== null) {
      this.#base = Math.floor(duration);
      this.#baseAt = now;
      this.recSecs = this.#base;
    }
    this.statusTick += 1;
    // A recording that began or ended (stopped, or on its own) changed the recordings folder.
    if (wasRecording !== this.recording) localChanges.changed();
  }

  async hydrate(): Promise<void> {
    try {
      const status = await this.#deps.get_recording_status();
      this.apply(status);
      if (status.recording) {
        this.#startPoll();
        this.#startClock();
      }
    } catch (err) {
      console.warn(HYDRATE_FAILED_TEXT, err);
    }
  }

  async start(config?: RecordingConfig | null, options: { auto?: boolean } = {}): Promise<RecordingStatus> {
    const status = await this.#deps.start_recording(config ?? null);
    this.#turn++;
    this.apply(status);
    this.#base = 0;
    this.#baseAt = this.#deps.now();
    this.recSecs = 0;
    this.#pending = null;
    this.bufferMode = config?.buffer_mode === true;
    this.captureKind = typeof config?.video_source_kind === 'string' ? config.video_source_kind : null;
    this.autoStarted = options.auto === true;
    this.saveError = null;
    this.#startPoll();
    this.#startClock();
    return status;
  }

  async stop(): Promise<RecordingStatus> {
    const wasBuffer = this.bufferMode;
    this.#stopClock();
    // No poll while the stop runs: one that saw the recorder gone mid-stop would offer a file that
    // is not finished yet, and one that lands after the stop would bring back its old state.
    this.#stopPoll();
    this.#turn++;
    let status: RecordingStatus;
    try {
      status = await this.#deps.stop_recording();
    } catch (err) {
      // The poll runs again, so the next status shows the truth; the clock resumes with it.
      this.#turn++;
      this.#startPoll();
      if (this.recording) this.#startClock();
      throw err;
    }
    this.apply(status);
    this.#finish(wasBuffer);
    return status;
  }

  async saveBuffer(seconds: number, options: SaveBufferOptions = {}): Promise<string> {
    this.saveError = null;
    try {
      const path = await this.#deps.save_buffer(seconds, options);
      this.#pending = { path, fileName: fileNameOf(path), stoppedAtEpochMs: this.#deps.now(), run: this.run };
      localChanges.changed();
      return path;
    } catch (err) {
      this.saveError = err instanceof Error ? err.message : String(err);
      throw err;
    }
  }

  dismissPrompt(): void {
    this.#pending = null;
  }
  clearExitReason(): void {
    this.exitReason = null;
  }
  clearSaveError(): void {
    this.saveError = null;
  }

  /** Stops the timers; for tests and teardown. */
  dispose(): void {
    this.#stopPoll();
    this.#stopClock();
  }

  // After the user's stop: timers off, and a continuous recording's file becomes the pending upload.
  #finish(wasBuffer: boolean): void {
    this.#stopPoll();
    this.#stopClock();
    this.#baseAt = null;
    this.bufferMode = false;
    this.autoStarted = false;
    const path = this.recordingFilePath;
    this.#pending = !wasBuffer && path ? { path, fileName: fileNameOf(path), stoppedAtEpochMs: this.#deps.now(), run: this.run } : null;
  }

  #startPoll(): void {
    this.#stopPoll();
    this.#poll = setInterval(() => void this.#pollOnce(), POLL_MS);
  }
  #stopPoll(): void {
    if (this.#poll) clearInterval(this.#poll);
    this.#poll = null;
  }
  #startClock(): void {
    this.#stopClock();
    this.#clock = setInterval(() => {
      if (this.#baseAt === null) return;
      this.recSecs = this.#base + Math.floor((this.#deps.now() - this.#baseAt) / 1000);
    }, CLOCK_MS);
  }
  #stopClock(): void {
    if (this.#clock) clearInterval(this.#clock);
    this.#clock = null;
  }

  async #pollOnce(): Promise<void> {
    const turn = this.#turn;
    let status: RecordingStatus;
    try {
      status = await this.#deps.get_recording_status();
    } catch (err) {
      console.warn(POLL_FAILED_TEXT, err);
      return;
    }
    if (turn !== this.#turn) return;
    // A poll that lands after a stop finished is applied like any other, but starts nothing. A
    // recorder that ended on its own shows here as not recording with its exit reason: the poll and
    // the clock go on until the next start or stop, and nothing is offered for upload, since the
    // recording did not end as the user meant it to (the health watcher says why it ended).
    this.apply(status);
  }
}
