/** The compare dialog: which two segments it opens on, and the rows it sets side by side. */
import type { Pull } from '../types';
import { mmss } from '../stage/takes';
import { segmentNumber, statusLook } from './rules';

const has = (pulls: Pull[], id: string | null): id is string => !!id && pulls.some((p) => p.id === id);

/** Kept picks stay; otherwise the left opens on the active segment and the right on another one. */
export function compareChoices(pulls: Pull[], activeId: string | null, left: string | null, right: string | null): { left: string | null; right: string | null } {
  const first = pulls[0]?.id ?? null;
  const l = has(pulls, left) ? left : has(pulls, activeId) ? activeId : first;
  const r = has(pulls, right) ? right : (pulls.find((p) => p.id !== l)?.id ?? first);
  return { left: l, right: r };
}

const statusText = (p: Pull) => (typeof p.status === 'string' && p.status ? statusLook(p.status).label : '');
const noteText = (p: Pull) => (typeof p.note === 'string' ? p.note.trim() : '');
const hpOf = (p: Pull | null) => (p && typeof p.boss_hp_remaining_pct === 'number' && Number.isFinite(p.boss_hp_remaining_pct) ? p.boss_hp_remaining_pct : null);
const isClear = (p: Pull | null) => p?.status === 'clear';
const phaseOf = (p: Pull | null) => (p && typeof p.phase_reached_key === 'string' ? p.phase_reached_key : '');

export function optionLabel(p: Pull): string {
  return [`#${segmentNumber(p)}`, statusText(p), noteText(p)].filter(Boolean).join(' · ');
}

export type ChipTone = 'ok' | 'error' | 'warning' | 'neutral';
export const statusTone = (status: unknown): ChipTone =>
  status === 'clear' ? 'ok' : status === 'wipe' ? 'error' : status === 'reset' || status === 'mid_pull_restart' ? 'warning' : 'neutral';

export interface CompareSide {
  status: { label: string; tone: ChipTone };
  duration: string;
  bossHp: string | null;
  phase: string | null;
  note: string;
  fflogs: string | null;
}

/** One side's rows; boss HP and phase rows show on both sides once either side has a value. */
export function compareSide(p: Pull, other: Pull | null): CompareSide {
  const hp = hpOf(p);
  const showHp = hp !== null || isClear(p) || hpOf(other) !== null || isClear(other);
  const showPhase = !!phaseOf(p) || !!phaseOf(other);
  const ms = Number(p.duration_ms);
  const report = typeof p.fflogs_report_id === 'string' ? p.fflogs_report_id : '';
  const fight = typeof p.fflogs_fight_index === 'number' ? p.fflogs_fight_index : 1;
  return {
    status: { label: statusText(p) || '—', tone: statusTone(p.status) },
    duration: ms > 0 ? mmss(ms / 1000) : '—',
    bossHp: showHp ? (isClear(p) ? '0% (clear)' : hp !== null ? `${Math.round(hp)}%` : '—') : null,
    phase: showPhase ? phaseOf(p) || '—' : null,
    note: noteText(p) || '—',
    fflogs: report ? `${report} · fight ${fight}` : null
  };
}
