/** The proposed title and the request body of a new session. */

/** "Sunday · Dec 14" in the viewer's locale. */
export function default_session_title(now: number = Date.now(), locale?: string): string {
  const d = new Date(now);
  const weekday = d.toLocaleDateString(locale, { weekday: 'long' });
  const day = d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  return `${weekday} · ${day}`;
}

export interface NewSessionBody {
  title: string;
  description?: string;
  scheduled_for?: string;
}

/** A local "YYYY-MM-DDTHH:MM" as a UTC instant; null when empty or unreadable. */
export function local_input_to_utc(value: string | null | undefined): string | null {
  const v = (value ?? '').trim();
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/.test(v)) return null;
  // Without a zone, a date-time text is read as local time.
  const t = new Date(v).getTime();
  return Number.isFinite(t) ? new Date(t).toISOString() : null;
}

/** Empty optional fields are left out, never sent as empty texts. */
export function new_session_body(title: string, description: string, startsAt: string): NewSessionBody {
  const body: NewSessionBody = { title: title.trim() };
  const desc = description.trim();
  if (desc) body.description = desc;
  const when = local_input_to_utc(startsAt);
  if (when) body.scheduled_for = when;
  return body;
}
