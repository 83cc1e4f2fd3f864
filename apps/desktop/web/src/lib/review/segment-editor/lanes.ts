/** The segment editor's shared clock, its POV lanes and the small texts every editor view uses. */
import { formatByteSize } from '$lib/shared/format';
import type { Pull, Video } from '../types';

export interface EditorClock {
  zeroMs: number;
  lengthMs: number;
}

export interface LaneSegment {
  video: Video;
  startMs: number;
  lengthMs: number | null;
}

export interface PovLane {
  key: string;
  name: string;
  uploaderId: string;
  state: 'ready' | 'uploading' | 'processing' | 'failed';
  segments: LaneSegment[];
  excluded: boolean;
  cut: boolean;
  aligned: boolean;
}

export type PlayPosition = { kind: 'playing'; segment: LaneSegment; fileSec: number } | { kind: 'gap'; next: LaneSegment | null };

export const MIN_CLOCK_MS = 60_000;
export const TAIL_MS = 3_000;

/** Epoch ms of an instant, or null when missing or unparsable. */
export function instant_ms(v: unknown): number | null {
  if (typeof v !== 'string' || v === '') return null;
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? ms : null;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const compare = (a: string, b: string) => a.localeCompare(b);

/** A file linked from this machine in local mode. */
export const is_local_file = (v: Video | undefined): boolean => typeof v?.s3_key === 'string' && v.s3_key.startsWith('local:');

export function lane_state(states: unknown[]): PovLane['state'] {
  if (states.every((s) => s === 'failed')) return 'failed';
  if (states.includes('uploading')) return 'uploading';
  if (states.includes('processing')) return 'processing';
  if (states.includes('ready')) return 'ready';
  return 'failed';
}

export function build_lanes(povs: Video[], pulls: Pull[]): PovLane[] {
  const byId = new Map(povs.map((v) => [v.id, v]));
  const pullStart = new Map<string, number | null>(pulls.map((p) => [p.id, instant_ms(p.started_at)]));
  const open = new Map<string, { cut: boolean; rows: Video[] }>();
  for (const row of povs) {
    if (row.window_of) continue;
    let key: string;
    let cut: boolean;
    if (row.recording_id) {
      key = String(row.recording_id);
      cut = true;
    } else {
      const base = row.take_of ? byId.get(row.take_of) : row;
      // A recording linked from this machine is a lane of its own too, though its origin is "file".
      if (!base || (base.origin !== 'stream' && !is_local_file(base))) continue;
      key = base.id;
      cut = false;
    }
    const lane = open.get(key);
    if (lane) lane.rows.push(row);
    else open.set(key, { cut, rows: [row] });
  }
  const lanes: PovLane[] = [];
  for (const [key, { cut, rows }] of open) {
    const segments: LaneSegment[] = [];
    for (const row of rows) {
      const base = (row.take_of ? byId.get(row.take_of) : row) ?? row;
      let start: number | null;
      if (!cut) {
        const at = instant_ms(row.captured_at);
        start = at === null ? null : at + (num(base.clock_skew_ms) ?? 0);
      } else {
        const fightStart = base.fight_id ? (pullStart.get(base.fight_id) ?? null) : null;
        if (fightStart === null) start = null;
        else {
          const a = instant_ms(row.captured_at);
          const b = instant_ms(base.captured_at);
          const diff = row === base || a === null || b === null ? 0 : a - b;
          start = fightStart + (num(base.sync_offset_ms) ?? 0) + diff;
        }
      }
      if (start === null) continue;
      segments.push({ video: row, startMs: start, lengthMs: num(row.duration_ms) });
    }
    if (segments.length === 0) continue;
    segments.sort((a, b) => a.startMs - b.startMs || compare(a.video.id, b.video.id));
    const head = rows.find((r) => !r.take_of) ?? rows[0];
    const states = rows.map((r) => r.state);
    lanes.push({
      key,
      name: String(head.player_name ?? ''),
      uploaderId: String(head.uploader_id ?? ''),
      state: lane_state(states),
      segments,
      excluded: !rows.some((r) => r.state === 'ready' || r.state === 'uploading'),
      cut,
      aligned: rows.some((r) => num(r.clock_skew_ms) !== null || r.sync_aligned === true)
    });
  }
  return lanes.sort((a, b) => compare(a.name, b.name) || compare(a.key, b.key));
}

export function editor_clock(lanes: PovLane[], pulls: Pull[]): EditorClock {
  let lo = Infinity;
  let hi = -Infinity;
  for (const lane of lanes)
    for (const s of lane.segments) {
      lo = Math.min(lo, s.startMs);
      hi = Math.max(hi, s.startMs + (s.lengthMs ?? 0));
    }
  for (const p of pulls) {
    const start = instant_ms(p.started_at);
    if (start === null) continue;
    lo = Math.min(lo, start);
    const dur = num(p.duration_ms);
    const end = instant_ms(p.ended_at) ?? (dur !== null ? start + dur : start);
    hi = Math.max(hi, end + TAIL_MS);
  }
  if (!Number.isFinite(lo)) return { zeroMs: 0, lengthMs: MIN_CLOCK_MS };
  return { zeroMs: lo, lengthMs: Math.max(MIN_CLOCK_MS, hi - lo) };
}

const DAY_MS = 86_400_000;

/**
 * The night's own lanes, and those recorded a day or more from it: from every pull's span, or without
 * pulls from the session's planned start. A recording of another day would stretch the clock over the
 * days between, so it is left off the clock and named instead. Without either anchor every lane counts.
 */
export function night_lanes(lanes: PovLane[], pulls: Pull[], plannedAt: unknown = null): { own: PovLane[]; otherDay: PovLane[] } {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of pulls) {
    const start = instant_ms(p.started_at);
    if (start === null) continue;
    const dur = num(p.duration_ms);
    lo = Math.min(lo, start);
    hi = Math.max(hi, instant_ms(p.ended_at) ?? (dur !== null ? start + dur : start));
  }
  if (!Number.isFinite(lo)) {
    const planned = instant_ms(plannedAt);
    if (planned === null) return { own: lanes, otherDay: [] };
    lo = hi = planned;
  }
  const own: PovLane[] = [];
  const otherDay: PovLane[] = [];
  for (const lane of lanes) {
    const near = lane.segments.some((s) => s.startMs < hi + DAY_MS && s.startMs + (s.lengthMs ?? 0) > lo - DAY_MS);
    (near ? own : otherDay).push(lane);
  }
  return { own, otherDay };
}

/** Why a lane of another day is not on the night's clock, with the day it was recorded on. */
export function other_day_reason(lane: PovLane, sessionNoun: string): string {
  const first = lane.segments[0]?.startMs;
  const day = first === undefined ? null : new Date(first).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  return day ? `recorded on ${day}, another day than this ${sessionNoun}` : `recorded on another day than this ${sessionNoun}`;
}

export function shift_lanes(lanes: PovLane[], clock: EditorClock): PovLane[] {
  return lanes.map((l) => ({ ...l, segments: l.segments.map((s) => ({ ...s, startMs: s.startMs - clock.zeroMs })) }));
}

export function play_position(lane: PovLane | null | undefined, t: number): PlayPosition {
  if (!lane) return { kind: 'gap', next: null };
  for (const s of lane.segments) {
    const end = s.lengthMs === null ? Infinity : s.startMs + s.lengthMs;
    if (s.startMs <= t && t < end) return { kind: 'playing', segment: s, fileSec: (t - s.startMs) / 1000 };
  }
  return { kind: 'gap', next: lane.segments.find((s) => s.startMs > t) ?? null };
}

export function clock_position(instant: unknown, clock: EditorClock): number | null {
  const ms = instant_ms(instant);
  return ms === null ? null : ms - clock.zeroMs;
}

export const instant_of = (position: number, clock: EditorClock): string => new Date(clock.zeroMs + Math.round(position)).toISOString();

const secs = (ms: number) => Math.max(0, Math.round(ms / 1000));
const pad2 = (n: number) => String(n).padStart(2, '0');

export function clock_text(ms: number): string {
  const s = secs(ms);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${m}:${pad2(s % 60)}`;
}

export function length_text(ms: number): string {
  const s = secs(ms);
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export const two_digit = (n: number): string => pad2(n);

export const status_label = (status: string | null | undefined): string => (status ? status.replaceAll('_', ' ') : '—');

export function bytes_text(bytes: number): string {
  return formatByteSize(bytes, { units: ['K', 'M', 'G'], decimals: { K: 0, M: 0 } });
}

export function wait_text(ms: number): string {
  if (ms < 60_000) return 'under a minute';
  const m = Math.round(ms / 60_000);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h}h` : `${h}h ${r}m`;
}

export function scale_text(spanMs: number, widthPx: number): string {
  if (!(widthPx > 0)) return '';
  const s = spanMs / 1000 / widthPx;
  return s >= 1 ? `1 px ≈ ${Math.round(s)} s` : `1 px ≈ ${s.toFixed(2)} s`;
}
