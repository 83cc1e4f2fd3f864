/** The session settings form: conversions to and from the service's fields, the change list and the texts of its state. */
import { relativeTime, lifeState, sessionChip, type Session } from '$lib/shared/format';
import type { GameVocabulary } from '$lib/shared/vocabulary';

export interface SessionForm {
  title: string;
  description: string;
  scheduledFor: string;
  startedAt: string;
  isPublic: boolean;
}

export type SessionField = 'title' | 'description' | 'scheduled_for' | 'started_at' | 'is_public';

export const EMPTY_SESSION_FORM: Readonly<SessionForm> = Object.freeze({ title: '', description: '', scheduledFor: '', startedAt: '', isPublic: false });

const two = (n: number) => String(n).padStart(2, '0');

/** The value of a datetime-local input, in the local zone and to the minute; "" for no or an unreadable instant. */
export function to_datetime_local(instant: string | null | undefined): string {
  if (typeof instant !== 'string' || instant === '') return '';
  const t = Date.parse(instant);
  if (!Number.isFinite(t)) return '';
  const d = new Date(t);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

const LOCAL = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

/** A datetime-local value read in the local zone, as UTC ISO text; null for "" or anything unreadable. */
export function from_datetime_local(text: string | null | undefined): string | null {
  if (typeof text !== 'string') return null;
  const m = LOCAL.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map((x) => (x === undefined ? 0 : Number(x)));
  const ms = m[7] ? Number(m[7].padEnd(3, '0')) : 0;
  const date = new Date(y, mo - 1, d, h, mi, s, ms);
  // Reject values the Date constructor would roll over (month 13, 31 February, hour 24).
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h || date.getMinutes() !== mi) {
    return null;
  }
  return date.toISOString();
}

export function session_form_of(session: Session): SessionForm {
  return {
    title: session.title ?? '',
    description: session.description ?? '',
    scheduledFor: to_datetime_local(session.scheduled_for),
    startedAt: to_datetime_local(session.started_at),
    isPublic: session.is_public === true
  };
}

/** Service field names of what differs, compared exactly (a trailing space is a change), in a fixed order. */
export function session_form_changes(form: SessionForm, baseline: SessionForm): SessionField[] {
  const out: SessionField[] = [];
  if (form.title !== baseline.title) out.push('title');
  if (form.description !== baseline.description) out.push('description');
  if (form.scheduledFor !== baseline.scheduledFor) out.push('scheduled_for');
  if (form.startedAt !== baseline.startedAt) out.push('started_at');
  if (form.isPublic !== baseline.isPublic) out.push('is_public');
  return out;
}

export function session_patch_body(form: SessionForm, changes: readonly SessionField[]): Partial<Record<SessionField, string | boolean | null>> {
  const body: Partial<Record<SessionField, string | boolean | null>> = {};
  for (const field of changes) {
    if (field === 'title') body.title = form.title.trim();
    else if (field === 'description') body.description = form.description.trim();
    else if (field === 'scheduled_for') body.scheduled_for = from_datetime_local(form.scheduledFor);
    else if (field === 'started_at') body.started_at = from_datetime_local(form.startedAt);
    else if (field === 'is_public') body.is_public = form.isPublic;
  }
  return body;
}

export function started_source_text(session: Session): string {
  if (!session.started_at) return 'not started';
  return session.started_at_source === 'manual' ? 'set by hand' : 'auto · from recordings';
}

/** A local date and time with seconds, in the default locale's default format. */
export function local_date_time(instant: string): string {
  return new Date(instant).toLocaleString();
}

export function session_state_line(session: Session | null | undefined, now: number = Date.now()): string {
  if (!session) return '';
  const phase = lifeState(session, now);
  if (phase === 'finished' && session.ended_at) return `Finished · ${local_date_time(session.ended_at)}`;
  if (phase === 'idle') return sessionChip(session, 0, now).long;
  return 'In progress';
}

export function session_state_explanation(session: Session | null | undefined, vocab: GameVocabulary, now: number = Date.now()): string {
  if (!session) return '';
  const s = vocab.session;
  if (!session.ended_at) {
    return `Ends on its own when the last person stops recording. Finishing it by hand means the next recording starts a new POV instead of adding to one here, and moves the ${s} to Finished.`;
  }
  if (lifeState(session, now) === 'idle') {
    return `The last recording stopped. Until the ${s} finishes, recording again adds to the same POVs. Finish it now to start fresh next time.`;
  }
  if (session.ended_at_source === 'manual') return 'Set by hand, so recordings leave it alone. Re-opening hands it back to them.';
  return 'Ended on its own a while after the last recording stopped. Re-opening clears the end, and it will be set again the next time somebody records.';
}

export { relativeTime };
