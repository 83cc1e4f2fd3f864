/**
 * The recording bar's texts, and the watcher that turns the recorder's trouble into toasts: audio
 * notices, a recorder that stopped on its own, and a recording with no footage or one that stopped growing.
 */
import type { TargetRecord } from './capture.svelte';
import type { Night } from '$lib/shared/stores/presence.svelte';

export const STERILE_MS = 30_000;
export const STALLED_MS = 120_000;

/** "Save last {n} min" from a minute up, else "Save last {n}s". */
export function saveLabel(seconds: number): string {
  return seconds >= 60 ? `Save last ${Math.round(seconds / 60)} min` : `Save last ${seconds}s`;
}

export function combatLine(inCombat: boolean, zone: string | null, actActive: boolean): string {
  if (inCombat) return zone ? `In combat · ${zone}` : 'In combat';
  return actActive ? 'Waiting for combat…' : 'No game events yet';
}

/** Where the recording goes: the target's named session, else tonight's session from presence. */
export function targetLine(target: TargetRecord | null, night: Night | null): string | null {
  if (target && target.sessionId !== 'auto' && target.sessionTitle) {
    return `${target.created ? 'Started' : 'Into'} ${target.sessionTitle}`;
  }
  if (night?.title) return `${night.opened ? 'Started' : 'Into'} ${night.title}`;
  return null;
}

export interface WatchedRecorder {
  recording: boolean;
  run: number;
  runStartedAtMs: number | null;
  recordingFilePath: string | null;
  outputBytes: number | null;
  audioNotices: string[];
  exitReason: string | null;
  clearExitReason(): void;
}

export interface HealthDeps {
  toast(tone: 'info' | 'error', title: string, body: string): void;
  log_timeline_event(event: string, detail: Record<string, unknown>): void;
  now(): number;
}

const RECOVERED = /\b(is being recorded again|now follows)\b/;

export class HealthWatcher {
  #run = -1;
  #shownNotices = 0;
  #lastReason: string | null = null;
  #growth: { bytes: number; at: number } | null = null;
  #sterileWarned = false;
  #stalledWarned = false;

  constructor(private deps: HealthDeps) {}

  /** Called on every applied status. */
  check(r: WatchedRecorder): void {
    const now = this.deps.now();
    if (r.run !== this.#run) {
      this.#run = r.run;
      this.#shownNotices = 0;
      this.#growth = null;
      this.#sterileWarned = false;
      this.#stalledWarned = false;
    }
    this.#notices(r.audioNotices);
    if (r.exitReason && r.exitReason !== this.#lastReason) {
      this.#lastReason = r.exitReason;
      const file = r.recordingFilePath;
      this.deps.toast('error', 'Recording stopped on its own', file ? `${r.exitReason} What was captured is saved to ${file}.` : r.exitReason);
      r.clearExitReason();
    }
    if (!r.recording) return;
    const bytes = r.outputBytes;
    if (typeof bytes === 'number' && bytes > 0 && bytes !== this.#growth?.bytes) this.#growth = { bytes, at: now };
    const file = r.recordingFilePath;
    if (!this.#sterileWarned && !(bytes && bytes > 0) && r.runStartedAtMs !== null && now - r.runStartedAtMs >= STERILE_MS) {
      this.#sterileWarned = true;
      this.deps.toast(
        'error',
        'Recording is producing no footage',
        file
          ? `The recorder has been running for a while but ${file} is still empty. Stop and check Settings → Video before the night goes on without footage.`
          : 'The recorder has been running for a while but no file has appeared. Stop and check Settings → Video before the night goes on without footage.'
      );
      this.deps.log_timeline_event('sterile_recording_warned', { run: r.run });
    }
    const g = this.#growth;
    if (!this.#stalledWarned && g && g.bytes === bytes && now - g.at >= STALLED_MS) {
      this.#stalledWarned = true;
      this.deps.toast(
        'error',
        'Recording stopped growing',
        file
          ? `No new footage has been written to ${file} for a while, although the recorder is still running. Stopping and starting a new recording is safer than trusting this one.`
          : 'No new footage has been written for a while, although the recorder is still running. Stopping and starting a new recording is safer than trusting this one.'
      );
      this.deps.log_timeline_event('stalled_recording_warned', { run: r.run, bytes: g.bytes });
    }
  }

  #notices(list: string[]): void {
    const from = list.length < this.#shownNotices ? 0 : this.#shownNotices;
    for (const notice of list.slice(from)) {
      if (RECOVERED.test(notice)) this.deps.toast('info', 'Audio', notice);
      else this.deps.toast('error', 'Recording continues without some audio', notice);
    }
    this.#shownNotices = list.length;
  }
}
