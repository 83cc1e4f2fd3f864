/** The pure rules of the live stream: when a run streams, how long a part is, which sizes to trust. */
import { formatByteSize } from '$lib/shared/format';
import type { ClockSample, RecordingMeta } from '$lib/shared/types';
import type { ClockOffsetSample } from '../recording/clock-offset';

export const IDLE_WAIT_MS = 4_000;
export const MIN_LIVE_PART = 2 * 1024 * 1024;
export const MAX_PART = 8 * 1024 * 1024;
export const FOLLOW_WAITS = 10;
export const FOLLOW_WAIT_MS = 500;
/** Parts in a row that got no reply from the service (or could not be read) before the stream gives up. */
export const PART_RETRIES = 3;
export const SIDECAR_READS = 6;
export const SIDECAR_WAIT_MS = 500;
export const CAPTURED_AT_BEFORE_MS = 120_000;
export const CAPTURED_AT_AFTER_MS = 5_000;

export const NO_FOOTAGE_FAIL_TEXT = 'The recording produced no footage; nothing was uploaded.';
export const NO_FOOTAGE_TOAST = 'The recording produced no footage, so there was nothing to upload.';
export const STREAM_FAILED_TEXT = 'Could not stream this recording';

export type Gate = 'not-recording' | 'already-armed' | 'local-mode' | 'signed-out' | 'no-session' | 'upload-after' | 'armed';

export interface GateInput {
  recording: boolean;
  filePath: string | null;
  armedBefore: boolean;
  localMode: boolean;
  signedIn: boolean;
  sessionId: string | null;
  liveUpload: string;
}

export function streamGate(i: GateInput): Gate {
  if (!i.recording || !i.filePath) return 'not-recording';
  if (i.armedBefore) return 'already-armed';
  if (i.localMode) return 'local-mode';
  if (!i.signedIn) return 'signed-out';
  if (!i.sessionId) return 'no-session';
  if (i.liveUpload === 'after') return 'upload-after';
  return 'armed';
}

export const gateLevel = (g: Gate): 'warn' | 'debug' => (g === 'no-session' || g === 'signed-out' ? 'warn' : 'debug');

export interface SessionInput {
  targetSessionId: string | null;
  targetGroupId: string | null;
  routeSessionId: string | null;
  routeGroupId: string | null;
  night: { id: string; at: number } | null;
  runStartedAtMs: number | null;
}

/** The session a stream goes to: the chosen one, the route's when the groups agree, or a night learned during the run. */
export function streamSession(i: SessionInput): string | null {
  if (i.targetSessionId) return i.targetSessionId;
  if (i.routeSessionId && (!i.routeGroupId || !i.targetGroupId || i.routeGroupId === i.targetGroupId)) return i.routeSessionId;
  if (i.night && i.runStartedAtMs !== null && i.night.at >= i.runStartedAtMs) return i.night.id;
  return null;
}

/** Bytes of the next part, or 0 when nothing goes now. */
export function partLength(size: number, sent: number, live: boolean): number {
  const remaining = size - sent;
  if (remaining <= 0) return 0;
  if (live && remaining < MIN_LIVE_PART) return 0;
  return Math.min(remaining, MAX_PART);
}

/** The stored size a 409's message names ("… but {n} bytes are stored"), or null. */
export function storedSizeOf(message: string | null | undefined): number | null {
  const m = /but (\d+) bytes are stored/.exec(message ?? '');
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

/**
 * A size the service reports, checked before the loop trusts it: an integer between 0 and the bytes
 * on disk. A part's reply must also lie past the offset it was sent at, so a service that keeps
 * answering the same size cannot make the loop send forever.
 */
export function checkedSize(n: unknown, local: number, after: number | null, what: string): number {
  if (typeof n !== 'number' || !Number.isSafeInteger(n) || n < 0 || n > local || (after !== null && n <= after)) {
    throw new Error(`The server reported ${describe(n)} bytes ${what}, which does not fit the ${local} bytes of the recording.`);
  }
  return n;
}

const describe = (n: unknown): string => (typeof n === 'number' ? String(n) : n === undefined || n === null ? 'no' : JSON.stringify(n).slice(0, 40));

/** The file name sent with the initiate. */
export function streamFileName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const name = i < 0 ? path : path.slice(i + 1);
  return name || 'recording.mp4';
}

/** The sidecar's start time when it is plausible for this run, else the run's start (or now). */
export function capturedAtFor(startedAtIso: string | null | undefined, runStartedAtMs: number | null, now: number): string {
  const base = runStartedAtMs ?? now;
  const t = typeof startedAtIso === 'string' ? Date.parse(startedAtIso) : NaN;
  if (Number.isFinite(t) && t >= base - CAPTURED_AT_BEFORE_MS && t <= now + CAPTURED_AT_AFTER_MS) return new Date(t).toISOString();
  return new Date(base).toISOString();
}

const validBasis = (b: unknown): b is 'boottime' | 'instant' => b === 'boottime' || b === 'instant';

function offsetFields(offset: ClockOffsetSample | null): Record<string, number> {
  if (!offset) return {};
  const out: Record<string, number> = { offset_ms: Math.round(offset.offsetMs) };
  if (offset.rttMs >= 0) out.rtt_ms = Math.round(offset.rttMs);
  return out;
}

/** The initiate's clock object, or null when it would be empty. */
export function initiateClock(offset: ClockOffsetSample | null, meta: RecordingMeta | null, capturedAt: string): Record<string, unknown> | null {
  const clock: Record<string, unknown> = offsetFields(offset);
  const startIso = meta?.started_at_iso;
  const mono = meta?.started_at_mono_ms;
  const at = Date.parse(capturedAt);
  if (
    typeof startIso === 'string' &&
    Date.parse(startIso) === at &&
    typeof mono === 'number' &&
    Number.isFinite(mono) &&
    mono >= 0 &&
    validBasis(meta?.started_at_mono_basis)
  ) {
    clock.mono_ms = Math.round(mono);
    clock.mono_basis = meta.started_at_mono_basis;
    clock.wall_ms = at;
  }
  return Object.keys(clock).length ? clock : null;
}

/** A part's query after `offset`: a valid fresh sample, then the offset store's fields. */
export function partClock(sample: ClockSample | null, offset: ClockOffsetSample | null): [string, string | number][] {
  const out: [string, string | number][] = [];
  if (
    sample &&
    typeof sample.mono_ms === 'number' &&
    Number.isFinite(sample.mono_ms) &&
    sample.mono_ms >= 0 &&
    typeof sample.wall_ms === 'number' &&
    Number.isFinite(sample.wall_ms) &&
    sample.wall_ms > 0 &&
    validBasis(sample.mono_basis)
  ) {
    out.push(['mono_ms', Math.round(sample.mono_ms)], ['wall_ms', Math.round(sample.wall_ms)], ['mono_basis', sample.mono_basis]);
  }
  if (offset) {
    out.push(['clock_offset_ms', Math.round(offset.offsetMs)]);
    if (offset.rttMs >= 0) out.push(['rtt_ms', Math.round(offset.rttMs)]);
  }
  return out;
}

export function resumeToast(count: number, bytes: number): { title: string; body: string } {
  const title = count === 1 ? 'Finished an interrupted upload' : `Finished ${count} interrupted uploads`;
  const body =
    bytes > 0
      ? `Lorvek closed before a recording finished uploading. The last ${formatByteSize(bytes, { units: ['M'] })} are on the server now.`
      : 'Lorvek closed before a recording finished uploading. It is on the server now.';
  return { title, body };
}

export type ResumePlan = { kind: 'drop' } | { kind: 'complete' } | { kind: 'tail'; from: number; to: number };

/** What to do with an interrupted stream once the service's view of its POV is known. */
export function resumePlan(gone: boolean, state: string | null, serverSize: number, localSize: number | null, fragmented: boolean): ResumePlan {
  if (gone || state !== 'uploading') return { kind: 'drop' };
  if (localSize === null || !fragmented) return { kind: 'complete' };
  if (localSize > serverSize) return { kind: 'tail', from: serverSize, to: localSize };
  return { kind: 'complete' };
}
