/**
 * When a recording started, so its POV lands at the right place on the session's timeline: which
 * source of time wins, how good it is, the sentence that explains it, and a member's repeated uploads
 * of one POV grouped into takes.
 */
import { formatDuration } from './format';

export const MAX_RECORDING_MS = 86_400_000;
const SESSION_CLOSE_AFTER_MS = 6 * 3_600_000;

export type PlacementBasis = 'recorder-checked' | 'recorder' | 'saved-less-length' | 'saved' | 'none';

export interface Placement {
  capturedAt: string | null;
  durationMs: number | null;
  basis: PlacementBasis;
  savedAt: string | null;
  clockErrorMs: number | null;
}

export interface PlacementInputs {
  recorderStartIso?: string | null;
  durationMs?: number | null;
  modifiedAtMs?: number | null;
  nowMs?: number | null;
  clockOffsetMs?: number | null;
  clockRttMs?: number | null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const iso = (ms: number) => new Date(ms).toISOString();

/** Whole milliseconds above 0 and at most 24 hours, else null. */
export function usableLength(ms: number | null | undefined): number | null {
  if (!finite(ms)) return null;
  const r = Math.round(ms);
  return r > 0 && r <= MAX_RECORDING_MS ? r : null;
}

export function placeRecording(inputs: PlacementInputs): Placement {
  const length = usableLength(inputs.durationMs);
  const now = finite(inputs.nowMs) ? inputs.nowMs : null;
  let modified = finite(inputs.modifiedAtMs) && inputs.modifiedAtMs > 0 ? Math.round(inputs.modifiedAtMs) : null;
  if (modified !== null && now !== null && modified > now) modified = now;
  const savedAt = modified !== null ? iso(modified) : null;

  const start = typeof inputs.recorderStartIso === 'string' ? Date.parse(inputs.recorderStartIso) : NaN;
  if (Number.isFinite(start) && start > 0) {
    if (finite(inputs.clockOffsetMs)) {
      const rtt = inputs.clockRttMs;
      const clockErrorMs = finite(rtt) && rtt >= 0 ? Math.round(rtt / 2) : null;
      return { capturedAt: iso(start), durationMs: length, basis: 'recorder-checked', savedAt, clockErrorMs };
    }
    return { capturedAt: iso(start), durationMs: length, basis: 'recorder', savedAt, clockErrorMs: null };
  }
  if (modified !== null && length !== null && modified - length > 0) {
    return { capturedAt: iso(modified - length), durationMs: length, basis: 'saved-less-length', savedAt, clockErrorMs: null };
  }
  if (modified !== null) {
    return { capturedAt: iso(modified), durationMs: null, basis: 'saved', savedAt, clockErrorMs: null };
  }
  return { capturedAt: null, durationMs: null, basis: 'none', savedAt: null, clockErrorMs: null };
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local wall-clock time on a 24-hour clock, with the short month and day in front when not today. */
export function placementTime(instant: string, now: number = Date.now()): string {
  const d = new Date(instant);
  if (!Number.isFinite(d.getTime())) return '';
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const today = new Date(now);
  const sameDay =
    d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  if (sameDay) return clock;
  const day = d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return `${day}, ${clock}`;
}

/** The sentence that tells the user how a recording was placed. */
export function placementText(
  placement: Placement,
  sessionNoun: string,
  formatTime: (instant: string) => string = (t) => placementTime(t)
): string {
  const time = placement.capturedAt ? formatTime(placement.capturedAt) : '';
  const saved = placement.savedAt ? formatTime(placement.savedAt) : '';
  const length = placement.durationMs !== null ? formatDuration(placement.durationMs) : null;
  switch (placement.basis) {
    case 'recorder-checked': {
      const error = placement.clockErrorMs !== null ? ` (±${(placement.clockErrorMs / 1000).toFixed(1)} s)` : '';
      const base = `Recorded from ${time}, by the recorder's own clock checked against the server's${error}`;
      return length ? `${base}, ${length} long.` : `${base}.`;
    }
    case 'recorder':
      return length
        ? `Recorded from ${time}, by the recorder's own clock, ${length} long.`
        : `Recorded from ${time}, by the recorder's own clock.`;
    case 'saved-less-length':
      return `Recorded from ${time}: saved at ${saved}, ${length ?? formatDuration(0)} long.`;
    case 'saved':
      return `Couldn't read how long this video is, so it is placed by when it was saved (${saved}), which is when it ended. Choose its ${sessionNoun} above if that lands it in the wrong one.`;
    default:
      return `This file carries no time to place it by. Choose its ${sessionNoun} above.`;
  }
}

export interface TakeVideo {
  id: string;
  take_of?: string | null;
  take_index?: number | null;
  captured_at?: string | null;
  [key: string]: unknown;
}

export function takeRoot(v: TakeVideo): string {
  return v.take_of ? v.take_of : v.id;
}

export interface TakeGroup<V extends TakeVideo> {
  id: string;
  lead: V | null;
  takes: V[];
}

/** One group per POV, in order of first appearance; takes sorted by their index. */
export function groupTakes<V extends TakeVideo>(videos: V[]): TakeGroup<V>[] {
  const groups = new Map<string, TakeGroup<V>>();
  for (const v of videos) {
    const key = takeRoot(v);
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { id: key, lead: null, takes: [] }));
    if (!v.take_of && !g.lead) g.lead = v;
    g.takes.push(v);
  }
  for (const g of groups.values()) g.takes.sort((a, b) => (a.take_index ?? 0) - (b.take_index ?? 0));
  return [...groups.values()];
}

/** a.captured_at − b.captured_at in milliseconds, or null when either is missing or unreadable. */
export function capturedAtDiff(a: TakeVideo, b: TakeVideo): number | null {
  if (!a.captured_at || !b.captured_at) return null;
  const ta = Date.parse(a.captured_at);
  const tb = Date.parse(b.captured_at);
  return Number.isFinite(ta) && Number.isFinite(tb) ? ta - tb : null;
}

/** Where a pull ends on the clock: its end, else its start plus its length; null while it runs on. */
export function pullEndMs(pull: { started_at?: unknown; ended_at?: unknown; duration_ms?: unknown }, startMs: number): number | null {
  const ended = typeof pull.ended_at === 'string' ? Date.parse(pull.ended_at) : NaN;
  if (Number.isFinite(ended)) return Math.max(startMs, ended);
  return typeof pull.duration_ms === 'number' && Number.isFinite(pull.duration_ms) && pull.duration_ms > 0 ? startMs + pull.duration_ms : null;
}

/** Whether a recording shows a pull placed by time: the recording's window (its start to its start
 * plus its length; without a length it never ends) overlaps the pull's (its start to its end; one
 * still running never ends), ends included. A recording started late, or stopped early, still shows
 * the pull it saw part of. */
export function recordingOverlapsPull(capturedMs: number, durationMs: unknown, pullStartMs: number, pullEnd: number | null): boolean {
  const end = typeof durationMs === 'number' && Number.isFinite(durationMs) ? capturedMs + durationMs : Infinity;
  return capturedMs <= (pullEnd ?? Infinity) && pullStartMs <= end;
}

/** Closed at once when ended by hand; an automatic end counts 6 hours later. */
export function sessionClosed(s: { ended_at?: string | null; ended_at_source?: string | null }, now: number = Date.now()): boolean {
  if (!s.ended_at) return false;
  if (s.ended_at_source === 'manual') return true;
  const t = Date.parse(s.ended_at);
  return Number.isFinite(t) && now - t > SESSION_CLOSE_AFTER_MS;
}
