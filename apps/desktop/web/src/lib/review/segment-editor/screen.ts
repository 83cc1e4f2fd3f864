/** The segment editor screen's texts and small decisions, over what the editor holds. */
import type { GameVocabulary } from '$lib/shared/vocabulary';
import type { Marker, Pull } from '../types';
import { clock_position, clock_text, type EditorClock, type PovLane } from './lanes';
import type { EditRange } from './ranges';

export interface Notice {
  tone: 'danger' | 'info' | 'ok' | 'warn';
  eyebrow: string;
  body: string;
  alignment?: boolean;
}

const plural = (n: number, v: GameVocabulary) => (n === 1 ? v.segment : v.segment_plural);

export function join_names(names: string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
}

export function editor_notice(o: {
  saveError: string | null;
  cutState: string | null;
  trimmed: boolean;
  committedDate: string | null;
  baselineCount: number;
  unaligned: PovLane[];
  cutAnyway: boolean;
  vocab: GameVocabulary;
}): Notice | null {
  const v = o.vocab;
  if (o.saveError) return { tone: 'danger', eyebrow: 'Not saved', body: o.saveError };
  if (o.cutState === 'cutting')
    return { tone: 'info', eyebrow: 'Committed · cutting', body: `This ${v.session}'s recordings are being cut. Its ${v.segment_plural} cannot change until that finishes.` };
  if (o.cutState === 'failed')
    return {
      tone: 'danger',
      eyebrow: 'Committed · cut failed',
      body: `Cutting this ${v.session} failed and nothing was lost. Its ${v.segment_plural} cannot change until it is retried or kept whole.`
    };
  if (o.trimmed) {
    const date = o.committedDate ? ` on ${o.committedDate}` : '';
    const K = o.baselineCount;
    return {
      tone: 'ok',
      eyebrow: 'Committed · cut',
      body: `This ${v.session} was cut${date}. Outside these ${K} ${plural(K, v)} the footage is gone, so a boundary can only move inward — and a log imported later cannot add ${v.segment_plural} outside them.`
    };
  }
  if (o.unaligned.length >= 2 && !o.cutAnyway) {
    const names = o.unaligned.slice(1).map((l) => l.name);
    const many = names.length > 1;
    return {
      tone: 'warn',
      eyebrow: 'Alignment not checked',
      alignment: true,
      body: `${join_names(names)} ${many ? 'have' : 'has'} never been aligned, so ${many ? 'their' : 'its'} footage may sit a few seconds off this clock inside the ${v.segment_plural}. Cutting anyway is allowed.`
    };
  }
  return null;
}

export function list_right(o: { trimmed: boolean; mode: string | null; dirty: boolean; refused: number; count: number }): string {
  if (o.trimmed) return 'committed · cut';
  if (o.mode === 'keep_whole') return 'committed · whole';
  if (o.dirty && o.refused > 0) return `unsaved · ${o.refused} refused`;
  if (o.dirty) return 'unsaved';
  if (o.count === 0) return 'nothing saved';
  return 'saved';
}

export function subtitle(o: { trimmed: boolean; committedDate: string | null; keptMs: number; lengthMs: number; lanes: PovLane[]; mode: string | null }): string {
  if (o.trimmed) return `Cut${o.committedDate ? ` on ${o.committedDate}` : ''} · ${clock_text(o.keptMs)} kept of ${clock_text(o.lengthMs)}`;
  const all = o.lanes.length;
  const scrubbable = o.lanes.filter((l) => !l.excluded).length;
  const povs = scrubbable < all ? `${scrubbable} of ${all} POVs scrubbable` : all === 1 ? `${all} POV` : `${all} POVs`;
  return `${clock_text(o.lengthMs)} continuous recording · ${povs} · ${o.mode === 'keep_whole' ? 'kept whole' : 'nothing cut yet'}`;
}

export type PinMarker = Pick<Marker, 'fight_id' | 'timestamp_ms' | 'marker_type'> & { at?: string | null };

export function marker_pins(markers: PinMarker[], pulls: Pull[], clock: EditorClock, colorOf: (type: string) => string): { ms: number; color: string }[] {
  const out: { ms: number; color: string }[] = [];
  for (const m of markers) {
    let ms = clock_position(m.at, clock);
    if (ms === null) {
      const p = m.fight_id ? pulls.find((x) => x.id === m.fight_id && typeof x.started_at === 'string' && x.started_at !== '') : undefined;
      if (p) ms = (clock_position(p.started_at, clock) ?? 0) + (Number(m.timestamp_ms) || 0);
    }
    if (ms !== null) out.push({ ms, color: colorOf(m.marker_type) });
  }
  return out;
}

export const kept_length = (baseline: EditRange[]): number => baseline.reduce((sum, r) => sum + ((r.endMs ?? r.startMs) - r.startMs), 0);

/** Whether a key press comes from a place that types text. */
export function from_text_entry(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.isContentEditable === true;
}
