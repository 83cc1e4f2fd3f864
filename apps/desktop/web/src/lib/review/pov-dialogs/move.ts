/** Where a POV can be moved, and the export dialog's opening values and clip name. */
import type { Pull, Video } from '../types';

export type MoveTarget = { split: true } | { sessionId: string } | { fightId: string };

export interface MoveCandidate {
  pullId: string;
  number: number;
  title: string;
  startedAt: string | null;
  lengthMs: number | null;
  povCount: number | null;
  overlaps: boolean;
}

type Span = [number, number] | null;
const ms = (t: unknown) => (typeof t === 'string' ? Date.parse(t) : NaN);
const pos = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null);

function takeSpan(v: Video): Span {
  const start = ms(v.captured_at);
  if (!Number.isFinite(start)) return null;
  return [start, start + (pos(v.duration_ms) ?? 0)];
}

export function povSpan(video: Video, takes: Video[] | null): Span {
  const spans = (takes && takes.length ? takes : [video]).map(takeSpan).filter((s): s is [number, number] => s !== null);
  if (spans.length === 0) return null;
  return [Math.min(...spans.map((s) => s[0])), Math.max(...spans.map((s) => s[1]))];
}

export function pullSpan(p: Pull): Span {
  const start = ms(p.started_at);
  if (!Number.isFinite(start)) return null;
  const end = ms(p.ended_at);
  if (Number.isFinite(end)) return [start, Math.max(start, end)];
  return [start, start + (pos(p.duration_ms) ?? 0)];
}

const meet = (a: Span, b: Span) => !!a && !!b && a[0] <= b[1] && b[0] <= a[1];

export function pullLengthMs(p: Pull): number | null {
  const d = pos(p.duration_ms);
  if (d !== null) return d;
  const len = ms(p.ended_at) - ms(p.started_at);
  return Number.isFinite(len) && len > 0 ? len : null;
}

export function moveCandidates(video: Video, takes: Video[] | null, pulls: Pull[], povCountBySegment: Record<string, number> | null): MoveCandidate[] {
  const span = povSpan(video, takes);
  return pulls
    .filter((p) => p.id !== video.fight_id)
    .map((p) => ({
      pullId: p.id,
      number: (Number(p.sort_order) || 0) + 1,
      title: String(p.title ?? ''),
      startedAt: p.started_at ?? null,
      lengthMs: pullLengthMs(p),
      povCount: povCountBySegment ? (povCountBySegment[p.id] ?? 0) : null,
      overlaps: meet(span, pullSpan(p))
    }))
    .sort((a, b) => Number(b.overlaps) - Number(a.overlaps) || a.number - b.number);
}

export const possessive = (label: string) => (/s$/i.test(label) ? `${label}’` : `${label}’s`);

export function moveSummary(
  label: string,
  choice: string,
  segmentNoun: string,
  sessionNoun: string,
  sessionTitle: (id: string) => string | null,
  pullNumber: (id: string) => number | null
): string {
  const L = possessive(label);
  if (!choice) return `Pick the ${segmentNoun} ${L} POV belongs to.`;
  if (choice === 'split') return `Moves ${L} POV into a new ${segmentNoun} of its own.`;
  if (choice.startsWith('session:')) return `Moves ${L} POV to ${sessionTitle(choice.slice(8)) || `that ${sessionNoun}`}, every take of it.`;
  const n = pullNumber(choice);
  return `Moves ${L} POV into ${n !== null ? `#${n}` : `that ${segmentNoun}`}. Align it there afterwards.`;
}

export function targetOf(choice: string): MoveTarget | null {
  if (!choice) return null;
  if (choice === 'split') return { split: true };
  if (choice.startsWith('session:')) return { sessionId: choice.slice(8) };
  return { fightId: choice };
}

export const movedMessage = (label: string, title: string) => `Moved ${possessive(label)} POV to ${title}. It is filed there by recording time; Align it there.`;

/** The export dialog's opening start and length, in seconds. */
export function exportDefaults(playhead: number, duration: number): { start: number; length: number } {
  return { start: Math.max(0, playhead - 5), length: Math.min(60, Math.max(5, Math.round(duration / 6))) };
}

export function defaultClipName(segmentNoun: string, pull: Pull | null, uploader: { character_name?: string | null; username?: string | null } | null): string {
  const noun = segmentNoun.replace(/\s+/g, '-').toLowerCase() || 'segment';
  const prefix = (typeof pull?.encounter_key === 'string' && pull.encounter_key) || noun;
  const n = pull ? (Number(pull.sort_order) || 0) + 1 : 0;
  const player = uploader?.character_name?.trim() || uploader?.username || 'pov';
  return `${prefix}-${noun}${n}-${player}.mkv`;
}
