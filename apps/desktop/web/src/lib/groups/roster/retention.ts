/** The auto-delete window and keep-whole setting: presets, the custom field, labels, what a shorter
 * window would delete at once, and when to ask before saving. */
import { is_favorite } from '$lib/shared/sessions/retention';
import type { GameVocabulary } from '$lib/shared/vocabulary';
import type { Session } from '$lib/shared/api/records';
import { count_text } from '$lib/shared/count-texts';

export const AUTO_DELETE_MAX_DAYS = 3650;
export const AUTO_DELETE_PRESETS: readonly number[] = Object.freeze([30, 60, 90, 180, 365]);
const DAY_MS = 86_400_000;

/** What the window reads of a session. */
export type DatedSession = Pick<Session, 'created_at' | 'favorited_at'>;

export type AutoDeleteDecision = { kind: 'noop' } | { kind: 'save' } | { kind: 'confirm'; due: number | null };

export function parse_auto_delete_days(text: string): { ok: true; days: number } | { ok: false; reason: string } {
  const t = text.trim();
  if (t === '') return { ok: false, reason: 'Enter a number of days.' };
  if (!/^[0-9]+$/.test(t)) return { ok: false, reason: 'Whole days only.' };
  const days = Number(t);
  if (days < 1) return { ok: false, reason: 'At least 1 day — or choose Off.' };
  if (days > AUTO_DELETE_MAX_DAYS) return { ok: false, reason: `At most ${AUTO_DELETE_MAX_DAYS} days.` };
  return { ok: true, days };
}

export const days_text = (days: number) => count_text(days, 'day', 'days');

export function auto_delete_label(days: number | null | undefined): string {
  return days === null || days === undefined ? 'Off' : `After ${days_text(days)}`;
}

/** Sessions a window of `days` would delete at the next cleanup: older than the cutoff and not favourites. */
export function count_due_sessions(sessions: readonly DatedSession[], days: number, now: number = Date.now()): number {
  const cutoff = now - days * DAY_MS;
  return sessions.filter((s) => {
    if (is_favorite(s)) return false;
    const t = Date.parse(String(s.created_at ?? ''));
    return Number.isFinite(t) && t < cutoff;
  }).length;
}

export function auto_delete_decision(
  current: number | null,
  chosen: number | null,
  sessions: readonly DatedSession[] | null,
  now: number = Date.now()
): AutoDeleteDecision {
  if (chosen === current) return { kind: 'noop' };
  if (chosen === null) return { kind: 'save' };
  if (current !== null && chosen > current) return { kind: 'save' };
  if (sessions === null) return { kind: 'confirm', due: null };
  const due = count_due_sessions(sessions, chosen, now);
  return due === 0 ? { kind: 'save' } : { kind: 'confirm', due };
}

export function keep_whole_status_text(on: boolean, vocabulary: GameVocabulary): string {
  return on ? 'On — recordings are kept whole' : `Off — commits cut recordings to their ${vocabulary.segment_plural}`;
}
