/** Segment outcome statuses, tag bodies, history rows and the hand-made segment's draft and fields. */
import type { Pull } from '../types';

export type Tone = 'success' | 'mark-wipe' | 'soft' | 'accent';

const LOOKS: Record<string, [string, Tone]> = {
  clear: ['Clear', 'success'],
  wipe: ['Wipe', 'mark-wipe'],
  reset: ['Reset', 'soft'],
  mid_pull_restart: ['Mid-pull restart', 'accent'],
  win: ['Win', 'success'],
  success: ['Success', 'success'],
  failure: ['Failure', 'mark-wipe'],
  loss: ['Loss', 'mark-wipe']
};

export function statusLook(key: string): { label: string; tone: Tone } {
  const known = LOOKS[key];
  if (known) return { label: known[0], tone: known[1] };
  const label = key
    .replace(/[_-]/g, ' ')
    .split(' ')
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(' ');
  return { label, tone: 'soft' };
}

export function offeredStatuses(gameStatuses: string[] | null | undefined): string[] {
  return gameStatuses && gameStatuses.length ? gameStatuses : ['success', 'failure', 'incomplete'];
}

export function initialStatus(pull: Pull | null, offered: string[]): string {
  const s = typeof pull?.status === 'string' && pull.status ? pull.status : null;
  return s ?? offered[0] ?? 'wipe';
}

/** The tag's PATCH body: a note blank after trimming is left out (a stored note then stays as it
 * is), any other note is sent as typed. */
export function tagBody(status: string, note: string): Record<string, unknown> {
  const body: Record<string, unknown> = { status };
  if (note.trim()) body.note = note;
  return body;
}

export const segmentNumber = (p: Pull) => (Number(p.sort_order) || 0) + 1;

export function historyProgress(p: Pull): number {
  if (p.status === 'clear') return 100;
  const hp = p.boss_hp_remaining_pct;
  if (hp === null || hp === undefined || !Number.isFinite(Number(hp))) return 0;
  return Math.min(100, Math.max(0, 100 - Number(hp)));
}

/** Rows newest first; past eight rows the oldest two fade to 55 % and the three before them to 75 %. */
export function historyRows(pulls: Pull[]): { pull: Pull; opacity: number }[] {
  const rows = [...pulls].sort((a, b) => (Number(b.sort_order) || 0) - (Number(a.sort_order) || 0));
  const n = rows.length;
  return rows.map((pull, i) => ({ pull, opacity: n <= 8 ? 1 : i >= n - 2 ? 0.55 : i >= n - 5 ? 0.75 : 1 }));
}

export function historyHead(pulls: Pull[], singular: string, plural: string): string {
  const n = pulls.length;
  const clears = pulls.filter((p) => p.status === 'clear').length;
  return `${n} ${(n === 1 ? singular : plural).toUpperCase()}${clears ? ` · ${clears} CLEAR` : ''}`;
}

export const withArticle = (noun: string) => (/^[aeiou]/i.test(noun) ? `an ${noun}` : `a ${noun}`);

export interface SegmentDraft {
  startIso: string;
  lengthMs: number | null;
}

export function segmentDraft(
  pull: Pull | null,
  take: { captured_at?: string | null; duration_ms?: number | null } | null,
  offsetMs: number,
  playheadSec: number,
  nowMs: number
): SegmentDraft {
  const t = Math.max(0, Math.round(playheadSec * 1000));
  const c = take?.captured_at ? Date.parse(take.captured_at) : NaN;
  if (take && Number.isFinite(c)) {
    const i = Math.max(0, t - offsetMs);
    const rest = Number(take.duration_ms) - i;
    return { startIso: new Date(c + i).toISOString(), lengthMs: rest >= 1_000 && rest <= 86_400_000 ? rest : null };
  }
  const s = pull?.started_at ? Date.parse(pull.started_at) : NaN;
  if (Number.isFinite(s)) return { startIso: new Date(s + t).toISOString(), lengthMs: null };
  return { startIso: new Date(nowMs).toISOString(), lengthMs: null };
}

export function formatLength(ms: number): string {
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${Math.floor(s / 60)}:${ss}`;
}

/** The "Length" field: blank, seconds, m:ss or h:mm:ss. */
export function parseLength(text: string): { ms: number | null; error: string | null } {
  const t = text.trim();
  if (!t) return { ms: null, error: null };
  let secs: number | null = null;
  if (/^\d+(\.\d+)?$/.test(t)) secs = Number(t);
  else {
    const m = /^(\d+)(?::(\d{1,2}))?:(\d{1,2})$/.exec(t);
    if (m) {
      const parts = m.slice(1).filter((x) => x !== undefined).map(Number);
      if (parts.slice(1).every((x) => x < 60)) secs = parts.reduce((acc, x) => acc * 60 + x, 0);
    }
  }
  if (secs === null) return { ms: null, error: 'Use m:ss, h:mm:ss or seconds' };
  const ms = Math.round(secs * 1000);
  if (ms <= 0) return { ms: null, error: 'A length has to be more than zero' };
  if (ms > 86_400_000) return { ms: null, error: 'That is longer than a day' };
  return { ms, error: null };
}

const two = (n: number) => String(n).padStart(2, '0');
export function localInputValue(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
export const hhmm = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;
export const hhmmss = (d: Date) => `${hhmm(d)}:${two(d.getSeconds())}`;
