/**
 * The controllers that follow the game without any user action: auto-record (buffering while the game
 * runs), auto-clip (a clip of the replay buffer per combat segment) and the segment relay (each ended
 * segment reported to the service as a live ACT import). Every dependency is injected.
 */
import type { SaveBufferOptions } from '$lib/shared/commands';
import type { GameProcessStatus, RecordingConfig, RecordingStatus, SegmentEnded, SegmentStarted } from '$lib/shared/types';
import type { ImportStart } from '$lib/shared/api/records';
import type { RecordingDefaults } from '$lib/shared/recording-defaults';
import type { CaptureChoice, RecordingSources, RecordingTarget } from '../recording/capture.svelte';
import { resolveChoice } from '../recording/capture.svelte';
import { configFor } from '../recording/picker.svelte';
import { clipDecision, clipSeconds, isoFromEpoch, readZones, type Duty, type Zone } from './rules';

export const AUTO_START_FAILED_TEXT = 'Auto-start recording failed';
export const AUTO_STOP_FAILED_TEXT = 'Auto-stop recording failed';
export const ZONES_FAILED_TEXT = 'Zone catalogue unavailable; using the name heuristic';
export const AUTO_SAVE_FAILED_TEXT = 'Auto save_buffer failed';
export const RELAY_OPEN_FAILED_TEXT = 'Could not open a live ACT stream';
export const RELAY_SEND_FAILED_TEXT = 'Could not stream a segment';

// The back end's events as they arrive: every field but a process's state may be missing.
type ProcessSeen = Partial<GameProcessStatus> & Pick<GameProcessStatus, 'running'>;

type Warn = (text: string, err?: unknown) => void;
const consoleWarn: Warn = (text, err) => console.warn(text, err);

// ---- Auto-record ----

export interface AutoRecordDeps {
  defaults(): RecordingDefaults;
  defaultsConfig(): RecordingConfig;
  recording(): boolean;
  autoStarted(): boolean;
  /** A fresh capture-source catalogue, or null without one. */
  refreshCatalog(): Promise<RecordingSources | null>;
  activeGroupId(): string | null;
  processHint(groupId: string | null): string | null;
  remembered(groupId: string | null): CaptureChoice | null;
  target: RecordingTarget;
  start(config: RecordingConfig): Promise<RecordingStatus>;
  stop(): Promise<unknown>;
  /** The kept-previous and CPU notes of a start, as the manual start shows them. */
  startNotes(status: RecordingStatus): void;
  /** Tells the user that a start the game asked for did not happen, with the reason. */
  startFailed?(message: string): void;
  /** The watcher's current answer, for what happened before the page listened. */
  currentProcess?(): Promise<ProcessSeen>;
  /** Whether the back end records already (a page reloaded during a recording). */
  backEndRecording?(): Promise<boolean>;
  warn?: Warn;
}

export const AUTO_START_NOTICE_TEXT = 'Auto-record could not start';
const messageOf = (err: unknown): string =>
  (err instanceof Error ? err.message : typeof err === 'string' ? err : '').trim() || 'the recorder did not start';

export class AutoRecord {
  #starting = false;
  #stopping = false;
  // The game ended while its start was still under way: stop once the start settles.
  #endedDuringStart = false;
  readonly #warn: Warn;

  constructor(private deps: AutoRecordDeps) {
    this.#warn = deps.warn ?? consoleWarn;
  }

  /**
   * Called once the page listens: a game that was already running (its start was reported before
   * anyone listened) starts buffering as its start event would have. An ended game changes nothing.
   */
  async catchUp(): Promise<void> {
    if (!this.deps.currentProcess) return;
    let current: ProcessSeen;
    try {
      current = await this.deps.currentProcess();
    } catch (err) {
      this.#warn(AUTO_START_FAILED_TEXT, err);
      return;
    }
    if (current?.running !== true) return;
    if (this.deps.backEndRecording && (await this.deps.backEndRecording().catch(() => false))) return;
    await this.handle(current);
  }

  async handle(event: ProcessSeen): Promise<void> {
    const defaults = this.deps.defaults();
    if (defaults.autoRecordOnFfxiv !== true || defaults.bufferMode !== true) return;
    if (event.running) {
      this.#endedDuringStart = false;
      await this.#start();
    } else if (this.#starting) {
      this.#endedDuringStart = true;
    } else {
      await this.#stop();
    }
  }

  async #start(): Promise<void> {
    if (this.deps.recording() || this.#starting) return;
    this.#starting = true;
    const kept = this.deps.target.current;
    let started = false;
    try {
      const groupId = this.deps.activeGroupId();
      const catalog = await this.deps.refreshCatalog().catch(() => null);
      const choice = catalog ? resolveChoice(catalog, this.deps.remembered(groupId), this.deps.processHint(groupId)).choice : null;
      this.deps.target.set({ groupId, sessionId: 'auto', sessionTitle: null, created: false });
      const config: RecordingConfig = { ...configFor(this.deps.defaultsConfig(), choice), buffer_mode: true };
      try {
        const status = await this.deps.start(config);
        started = true;
        this.deps.startNotes(status);
      } catch (err) {
        if (!this.deps.recording()) this.deps.target.set(kept);
        throw err;
      }
    } catch (err) {
      this.#warn(AUTO_START_FAILED_TEXT, err);
      this.deps.startFailed?.(messageOf(err));
    } finally {
      this.#starting = false;
    }
    if (this.#endedDuringStart) {
      this.#endedDuringStart = false;
      if (started) await this.#stop();
    }
  }

  async #stop(): Promise<void> {
    if (!this.deps.recording() || !this.deps.autoStarted() || this.#stopping) return;
    this.#stopping = true;
    try {
      await this.deps.stop();
    } catch (err) {
      this.#warn(AUTO_STOP_FAILED_TEXT, err);
    } finally {
      this.#stopping = false;
    }
  }
}

// ---- Auto-clip ----

export interface AutoClipDeps {
  listZones(): Promise<unknown>;
  activeGame(): Promise<string | null>;
  defaults(): RecordingDefaults;
  recording(): boolean;
  bufferMode(): boolean;
  saveBuffer(seconds: number, options: SaveBufferOptions): Promise<string>;
  now(): number;
  warn?: Warn;
}

interface ClipSegment {
  startedAt: number;
  startedAtUtcIso: string | null;
  zoneId: string | null;
  zoneName: string | null;
  duty: Duty;
}

const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export class AutoClip {
  zones: Zone[] = [];
  #segment: ClipSegment | null = null;
  #saving = false;
  // Segment events arrive in order; a start's decision awaits the active game, so each event waits
  // for the one before it.
  #chain: Promise<void> = Promise.resolve();
  readonly #warn: Warn;

  constructor(private deps: AutoClipDeps) {
    this.#warn = deps.warn ?? consoleWarn;
  }

  async load(): Promise<void> {
    try {
      this.zones = readZones(await this.deps.listZones());
    } catch (err) {
      this.zones = [];
      this.#warn(ZONES_FAILED_TEXT, err);
    }
  }

  started(event: Partial<SegmentStarted>): Promise<void> {
    const at = this.deps.now();
    return (this.#chain = this.#chain.then(() => this.#started(event, at)));
  }
  ended(event: Partial<SegmentEnded>): Promise<void> {
    return (this.#chain = this.#chain.then(() => this.#ended(event)));
  }

  async #started(event: Partial<SegmentStarted>, at: number): Promise<void> {
    const game = await this.deps.activeGame().catch(() => null);
    const zoneId = textOrNull(event.zone_id);
    const zoneName = textOrNull(event.zone_name);
    const duty = clipDecision(game, zoneId, zoneName, this.zones, this.deps.defaults());
    this.#segment = duty ? { startedAt: at, startedAtUtcIso: isoFromEpoch(event.at_epoch), zoneId, zoneName, duty } : null;
  }

  async #ended(event: Partial<SegmentEnded>): Promise<void> {
    const seg = this.#segment;
    this.#segment = null;
    if (!seg || !this.deps.recording() || !this.deps.bufferMode() || this.#saving) return;
    const options: SaveBufferOptions = { label: seg.duty.label };
    if (seg.startedAtUtcIso) options.combatStartedAtUtc = seg.startedAtUtcIso;
    const endedIso = isoFromEpoch(event.at_epoch);
    if (endedIso) options.combatEndedAtUtc = endedIso;
    if (seg.zoneId) options.zoneId = seg.zoneId;
    if (seg.zoneName) options.zoneName = seg.zoneName;
    if (textOrNull(event.outcome)) options.outcome = event.outcome;
    if (typeof event.index === 'number' && Number.isInteger(event.index)) options.index = event.index;
    this.#saving = true;
    // The save runs apart from the chain: a long cut must not hold the next segment's start.
    void this.deps
      .saveBuffer(clipSeconds(seg.startedAt, this.deps.now()), options)
      .catch((err) => this.#warn(AUTO_SAVE_FAILED_TEXT, err))
      .finally(() => (this.#saving = false));
  }

  /** Resolves once every event handed in so far is decided; for tests. */
  settled(): Promise<void> {
    return this.#chain;
  }
}

// ---- Segment relay ----

export interface RelayDeps {
  /** The session the segment belongs to, or null. */
  session(): string | null;
  userId(): string | null;
  localMode(): boolean;
  initiate(sid: string, body: Record<string, unknown>): Promise<ImportStart>;
  stream(sid: string, iid: string, body: Record<string, unknown>): Promise<unknown>;
  warn?: Warn;
}

interface RelaySegment {
  startedAt: string | null;
  zoneId: string | null;
  zoneName: string | null;
}

export class SegmentRelay {
  #segment: RelaySegment | null = null;
  #import: { sid: string; iid: string } | null = null;
  #chain: Promise<void> = Promise.resolve();
  readonly #warn: Warn;

  constructor(private deps: RelayDeps) {
    this.#warn = deps.warn ?? consoleWarn;
  }

  started(event: Partial<SegmentStarted>): void {
    this.#segment = { startedAt: isoFromEpoch(event.at_epoch), zoneId: textOrNull(event.zone_id), zoneName: textOrNull(event.zone_name) };
  }

  ended(event: Partial<SegmentEnded>): Promise<void> {
    const seg = this.#segment;
    this.#segment = null;
    const sid = this.deps.session();
    const user = this.deps.userId();
    if (!seg || !sid || this.deps.localMode() || !user) return this.#chain;
    // One at a time, so two quick segments of a session share the import the first one opens.
    return (this.#chain = this.#chain.then(() => this.#send(seg, event, sid, user)));
  }

  async #send(seg: RelaySegment, event: Partial<SegmentEnded>, sid: string, user: string): Promise<void> {
    let iid = this.#import?.sid === sid ? this.#import.iid : null;
    if (!iid) {
      try {
        const reply = await this.deps.initiate(sid, { filename: 'live', source_type: 'stream', source_hash: `stream:${sid}:${user}` });
        const id = reply.import?.id;
        if (!id) throw new Error('The reply named no import');
        iid = id;
        this.#import = { sid, iid };
      } catch (err) {
        this.#warn(RELAY_OPEN_FAILED_TEXT, err);
        return;
      }
    }
    const fight = {
      title: seg.zoneName || 'Segment',
      started_at: seg.startedAt,
      ended_at: isoFromEpoch(event.at_epoch),
      zone_id: seg.zoneId,
      zone_name: seg.zoneName,
      status: textOrNull(event.outcome),
      pull_index: typeof event.index === 'number' ? event.index : null
    };
    try {
      await this.deps.stream(sid, iid, { fights: [fight] });
    } catch (err) {
      this.#warn(RELAY_SEND_FAILED_TEXT, err);
    }
  }
}
