/** One-off absences: the request body of the away editor, and the short texts naming an exception. */
import type { NewSheetException } from '$lib/shared/api/endpoints';
import type { SheetException } from '$lib/shared/api/records';
import { epoch_day_of, MONTH_SHORT, slot_clock, SLOTS_PER_DAY, WEEKDAY_SHORT, weekday_of, date_of_epoch_day } from './pattern';

export const NOTE_MAX = 200;
export type ExceptionExtent = 'all' | 'from' | 'until';

/** What the away editor sends: always a busy span. */
export type ExceptionBody = NewSheetException & { state: 'busy' };
export type BuildResult = { body: ExceptionBody } | { reason: 'note' | 'time' | 'order' };

export const exception_end_limit = (firstSlot: number, rowCount: number) => Math.min(96, Math.max(48, firstSlot + rowCount));

export function parse_half_hour(text: string | null | undefined): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const hour = Number(m[1]);
  if (hour > 23 || (m[2] !== '00' && m[2] !== '30')) return null;
  return hour * 2 + (m[2] === '30' ? 1 : 0);
}

export function build_exception(o: { onDate: string; extent: ExceptionExtent; clock: string; note: string; endSlot: number }): BuildResult {
  const note = o.note.trim();
  if ([...note].length > NOTE_MAX) return { reason: 'note' };
  let start = 0;
  let end = o.endSlot;
  if (o.extent !== 'all') {
    const slot = parse_half_hour(o.clock);
    if (slot === null) return { reason: 'time' };
    if (o.extent === 'from') start = slot;
    else end = slot;
  }
  if (end <= start) return { reason: 'order' };
  const body: ExceptionBody = { on_date: o.onDate, start_slot: start, end_slot: end, state: 'busy' };
  if (note !== '') body.note = note;
  return { body };
}

export const REASON_TEXT = {
  time: 'Pick a time on the half hour — the grid has no finer cell.',
  order: 'That ends before it starts.',
  note: `A note can be at most ${NOTE_MAX} characters.`
} as const;

export function extent_summary(o: { extent: ExceptionExtent; clock: string; endSlot: number }): { text: string; warn: boolean } {
  const e = o.endSlot > SLOTS_PER_DAY ? `${slot_clock(o.endSlot)} the next morning` : 'midnight, when the day ends';
  if (o.extent === 'all') return { text: `The whole of that day, through to ${e}.`, warn: false };
  if (parse_half_hour(o.clock) === null) return { text: 'Pick a time on the half hour.', warn: true };
  const t = o.clock.trim();
  return o.extent === 'from' ? { text: `From ${t} through to ${e}.`, warn: false } : { text: `From 00:00 until ${t}.`, warn: false };
}

export function away_title(date: string): string {
  const e = epoch_day_of(date);
  if (!Number.isFinite(e)) return `Away on ${date}`;
  const d = date_of_epoch_day(e);
  return `Away on ${WEEKDAY_SHORT[weekday_of(e)]} ${Number(d.slice(8, 10))} ${MONTH_SHORT[Number(d.slice(5, 7)) - 1]}`;
}

export function span_text(x: SheetException, endSlot: number): string {
  if (x.start_slot === 0 && x.end_slot >= endSlot) return 'all day';
  if (x.start_slot === 0) return `until ${slot_clock(x.end_slot)}`;
  return `from ${slot_clock(x.start_slot)}`;
}

/** The day an exception's end falls on: an end at slot 48 is the next day's midnight. */
export const end_day_of = (x: SheetException) => epoch_day_of(x.on_date) + Math.floor(x.end_slot / SLOTS_PER_DAY);

export function away_label(x: SheetException): string {
  const t = epoch_day_of(x.on_date);
  if (!Number.isFinite(t)) return 'away';
  const head = `away ${WEEKDAY_SHORT[weekday_of(t)].toLowerCase()}`;
  const end = end_day_of(x);
  if (end === t) return `${head} · until ${slot_clock(x.end_slot)}`;
  const d = date_of_epoch_day(end);
  return `${head} · until ${MONTH_SHORT[Number(d.slice(5, 7)) - 1].toLowerCase()} ${Number(d.slice(8, 10))}`;
}

/** The first exception that has not ended by today; once every one has, the last. */
export function current_away(exceptions: readonly SheetException[], today: string): SheetException | null {
  const t = epoch_day_of(today);
  const sorted = [...exceptions].sort((a, b) => (a.on_date < b.on_date ? -1 : a.on_date > b.on_date ? 1 : 0));
  return sorted.find((x) => end_day_of(x) >= t) ?? sorted.at(-1) ?? null;
}
