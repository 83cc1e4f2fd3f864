/** The editor's segments as ranges on its clock: built from the pulls, edited, checked and saved. */
import type { GameCapabilities, GameVocabulary } from '$lib/shared/vocabulary';
import { capitalise } from '$lib/shared/vocabulary';
import type { Pull } from '../types';
import { clock_position, clock_text, instant_of, TAIL_MS, two_digit, type EditorClock } from './lanes';

export interface EditRange {
  key: string;
  id?: string;
  startMs: number;
  endMs: number | null;
  status: string | null;
  statusTouched: boolean;
  source: string;
  linked: boolean;
}

export interface RangeOverlap {
  key: string;
  startMs: number;
  endMs: number;
}

export interface PullSuggestion {
  key: string;
  startMs: number;
  endMs: number;
  from: string;
}

export interface GoneStretch {
  startMs: number;
  endMs: number;
}

export interface SavePullsBody {
  expected_changed_at: string | null;
  ranges: { started_at: string; ended_at: string | null; id?: string; status?: string | null }[];
}

export const EXTEND_WINDOW_MS = 60_000;
export const DAY_MS = 86_400_000;
export const DETECTED = 'desktop-auto';
export const CALLER = 'caller';

// Lives as long as the page: keys of new ranges never repeat, not even across reloads.
let newCounter = 0;
export const new_key = () => `new-${++newCounter}`;

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const endOr = (r: EditRange, open: number) => (r.endMs === null ? open : r.endMs);

export function sort_ranges(ranges: EditRange[]): EditRange[] {
  return [...ranges].sort((a, b) => a.startMs - b.startMs || a.key.localeCompare(b.key));
}

export function ranges_from_pulls(pulls: Pull[], clock: EditorClock): EditRange[] {
  const out: EditRange[] = [];
  for (const p of pulls) {
    if (p.source === DETECTED || typeof p.started_at !== 'string' || p.started_at === '') continue;
    const start = clock_position(p.started_at, clock) ?? 0;
    const dur = num(p.duration_ms);
    const end = clock_position(p.ended_at, clock) ?? (dur !== null ? start + dur : null);
    out.push({
      key: p.id,
      id: p.id,
      startMs: start,
      endMs: end,
      status: typeof p.status === 'string' ? p.status : null,
      statusTouched: false,
      source: String(p.source ?? ''),
      linked: !!p.act_import_id
    });
  }
  return sort_ranges(out);
}

export function range_refusals(ranges: EditRange[], vocab: GameVocabulary): Record<string, string> {
  const out: Record<string, string> = {};
  const Noun = capitalise(vocab.segment);
  ranges.forEach((r, i) => {
    const N = two_digit(i + 1);
    const last = i === ranges.length - 1;
    if (r.endMs === null) {
      if (!(last && r.source === CALLER && r.id)) out[r.key] = `${Noun} ${N} needs an out point — press O`;
    } else if (r.endMs <= r.startMs) out[r.key] = `${Noun} ${N} ends before it starts`;
    else if (r.endMs - r.startMs > DAY_MS) out[r.key] = `${Noun} ${N} is longer than a day`;
  });
  for (let i = 0; i < ranges.length - 1; i++) {
    const r = ranges[i];
    const next = ranges[i + 1];
    if (endOr(r, Infinity) > next.startMs && !out[r.key]) {
      out[r.key] = `Overlaps ${vocab.segment} ${two_digit(i + 2)} (${clock_text(next.startMs)}) — move the out point back`;
    }
  }
  return out;
}

export function range_overlaps(ranges: EditRange[]): RangeOverlap[] {
  const out: RangeOverlap[] = [];
  for (let i = 0; i < ranges.length - 1; i++) {
    const c = endOr(ranges[i], Infinity);
    const next = ranges[i + 1];
    if (c > next.startMs) out.push({ key: ranges[i].key, startMs: next.startMs, endMs: Math.min(c, endOr(next, c)) });
  }
  return out;
}

export function set_in_point(ranges: EditRange[], selected: string | null, t: number): { ranges: EditRange[]; selected: string } {
  const s = ranges.find((r) => r.key === selected);
  if (s && s.endMs !== null && t < s.endMs && s.startMs - t <= EXTEND_WINDOW_MS) {
    return { ranges: sort_ranges(ranges.map((r) => (r === s ? { ...r, startMs: t } : r))), selected: s.key };
  }
  const added: EditRange = { key: new_key(), startMs: t, endMs: null, status: null, statusTouched: false, source: 'manual', linked: false };
  return { ranges: sort_ranges([...ranges, added]), selected: added.key };
}

export function set_out_point(ranges: EditRange[], selected: string | null, t: number): EditRange[] {
  const s = ranges.find((r) => r.key === selected);
  if (!s || !(t > s.startMs)) return ranges;
  return ranges.map((r) => (r === s ? { ...r, endMs: t } : r));
}

export function move_edge(ranges: EditRange[], key: string, edge: 'start' | 'end', position: number): EditRange[] {
  return sort_ranges(ranges.map((r) => (r.key !== key ? r : edge === 'start' ? { ...r, startMs: Math.max(0, position) } : { ...r, endMs: position })));
}

export const change_status = (ranges: EditRange[], key: string, status: string | null): EditRange[] =>
  ranges.map((r) => (r.key === key ? { ...r, status, statusTouched: true } : r));

export const remove_range = (ranges: EditRange[], key: string): EditRange[] => ranges.filter((r) => r.key !== key);

export function boundary_step(ranges: EditRange[], playhead: number, direction: -1 | 1): number | null {
  const points = [...new Set(ranges.flatMap((r) => (r.endMs === null ? [r.startMs] : [r.startMs, r.endMs])))].sort((a, b) => a - b);
  if (direction < 0) return points.filter((p) => p < playhead - 1).at(-1) ?? null;
  return points.find((p) => p > playhead + 1) ?? null;
}

export const range_at = (ranges: EditRange[], t: number): EditRange | null =>
  ranges.find((r) => r.startMs <= t && (r.endMs === null || t <= r.endMs + TAIL_MS)) ?? null;

export function upload_suggestions(pulls: Pull[], ranges: EditRange[], clock: EditorClock): PullSuggestion[] {
  const out: PullSuggestion[] = [];
  for (const p of pulls) {
    if (p.source !== DETECTED) continue;
    const l = clock_position(p.started_at, clock);
    const dur = num(p.duration_ms);
    const c = clock_position(p.ended_at, clock) ?? (l !== null && dur !== null ? l + dur : null);
    if (l === null || c === null || c <= l) continue;
    if (ranges.some((r) => r.startMs < c && endOr(r, Infinity) > l)) continue;
    out.push({ key: `s-${p.id}`, startMs: l, endMs: c, from: 'detected · upload' });
  }
  return out.sort((a, b) => a.startMs - b.startMs);
}

export function accept_suggestion(ranges: EditRange[], s: PullSuggestion): EditRange[] {
  return sort_ranges([...ranges, { key: new_key(), startMs: s.startMs, endMs: s.endMs, status: null, statusTouched: false, source: 'manual', linked: false }]);
}

export function clamp_to_committed(r: EditRange, base: EditRange | null | undefined): EditRange {
  if (!base) return r;
  const endMs = r.endMs !== null && base.endMs !== null ? Math.min(r.endMs, base.endMs) : r.endMs;
  return { ...r, startMs: Math.max(r.startMs, base.startMs), endMs };
}

/** Each range clamped against the baseline range of its key, kept in order. */
export function clamp_all(ranges: EditRange[], baseline: EditRange[]): EditRange[] {
  const byKey = new Map(baseline.map((b) => [b.key, b]));
  return sort_ranges(ranges.map((r) => clamp_to_committed(r, byKey.get(r.key))));
}

export function gone_stretches(baseline: EditRange[], lengthMs: number): GoneStretch[] {
  const out: GoneStretch[] = [];
  let cursor = 0;
  for (const r of baseline) {
    if (r.startMs > cursor) out.push({ startMs: cursor, endMs: r.startMs });
    cursor = Math.max(cursor, endOr(r, r.startMs) + TAIL_MS);
  }
  if (cursor < lengthMs) out.push({ startMs: cursor, endMs: lengthMs });
  return out;
}

export function ranges_dirty(ranges: EditRange[], baseline: EditRange[]): boolean {
  if (ranges.length !== baseline.length) return true;
  const byKey = new Map(baseline.map((b) => [b.key, b]));
  return ranges.some((r) => {
    const b = byKey.get(r.key);
    if (!b) return true;
    if (Math.round(r.startMs) !== Math.round(b.startMs)) return true;
    if ((r.endMs === null) !== (b.endMs === null)) return true;
    if (r.endMs !== null && b.endMs !== null && Math.round(r.endMs) !== Math.round(b.endMs)) return true;
    return r.status !== b.status;
  });
}

export function save_pulls_body(ranges: EditRange[], changedAt: string | null, clock: EditorClock): SavePullsBody {
  return {
    expected_changed_at: changedAt,
    ranges: ranges.map((r) => {
      const out: SavePullsBody['ranges'][number] = { started_at: instant_of(r.startMs, clock), ended_at: r.endMs === null ? null : instant_of(r.endMs, clock) };
      if (r.id) out.id = r.id;
      if (r.statusTouched || !r.id) out.status = r.status;
      return out;
    })
  };
}

export function status_tone(status: string | null, caps: GameCapabilities): 'none' | 'success' | 'wipe' | 'neutral' {
  if (!status) return 'none';
  if (caps.success_statuses.includes(status)) return 'success';
  if (caps.segment_statuses.find((s) => !caps.success_statuses.includes(s)) === status) return 'wipe';
  return 'neutral';
}
