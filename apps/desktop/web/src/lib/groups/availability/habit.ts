/** The group's habit against its plans: sessions of the last weeks as local-time samples in the
 * viewer's zone, a one-line summary and the bars of the chart. */
import { offset_at, type ZoneTimeline } from './timezones';
import { date_of_epoch_day, minutes_clock, MONTH_SHORT, weekday_of } from './pattern';

const MINUTE_MS = 60_000;
const WEEK_MS = 7 * 1440 * MINUTE_MS;

export interface HabitSession {
  scheduled_for?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
}
export interface NightSample {
  epochDay: number;
  weekdayMon0: number;
  plannedSlotMinutes: number;
  deltaMinutes: number;
  startedUtcMs: number;
  endedUtcMs: number | null;
}
export interface HabitSummary {
  plannedLabel: string;
  actualLabel: string;
  weekdayMon0: number;
  sampleCount: number;
  deltaMinutes: number;
  sentence: string;
}
export interface NightBar {
  label: string;
  startRow: number;
  endRow: number;
  plannedRow: number | null;
  title: string;
}

const round_half_up = (v: number) => Math.floor(v + 0.5);
const parsed = (v: unknown) => (typeof v === 'string' && v !== '' ? Date.parse(v) : NaN);

/** Local day and minutes of an instant, with the offset in force then, not today's. */
function local_time(zone: ZoneTimeline, t: number): { day: number; minutes: number } {
  const m = Math.floor(t / MINUTE_MS) + offset_at(zone, t);
  const day = Math.floor(m / 1440);
  return { day, minutes: m - day * 1440 };
}

export function night_samples(sessions: readonly HabitSession[], zone: ZoneTimeline, since: number): NightSample[] {
  const out: NightSample[] = [];
  for (const s of sessions) {
    const planned = parsed(s.scheduled_for);
    const started = parsed(s.started_at);
    if (!Number.isFinite(planned) || !Number.isFinite(started) || started < since) continue;
    const local = local_time(zone, planned);
    const ended = parsed(s.ended_at);
    out.push({
      epochDay: local.day,
      weekdayMon0: weekday_of(local.day),
      plannedSlotMinutes: local.minutes,
      deltaMinutes: round_half_up((started - planned) / MINUTE_MS),
      startedUtcMs: started,
      endedUtcMs: Number.isFinite(ended) ? ended : null
    });
  }
  return out;
}

export function mode_of(values: readonly number[]): number {
  const counts = new Map<number, number>();
  for (const v of values) counts.set(v, (counts.get(v) ?? 0) + 1);
  let best = NaN;
  let bestCount = 0;
  for (const [v, n] of counts) if (n > bestCount || (n === bestCount && v < best)) [best, bestCount] = [v, n];
  return best;
}

interface HabitOptions {
  nowMs: number;
  weeks?: number;
  zone: ZoneTimeline;
}
const since_of = (o: HabitOptions) => o.nowMs - (o.weeks ?? 6) * WEEK_MS;

export function habit_summary(sessions: readonly HabitSession[], o: HabitOptions & { minimum?: number }): HabitSummary | null {
  const minimum = o.minimum ?? 3;
  const all = night_samples(sessions, o.zone, since_of(o));
  if (all.length < minimum) return null;
  const weekday = mode_of(all.map((s) => s.weekdayMon0));
  const kept = all.filter((s) => s.weekdayMon0 === weekday);
  if (kept.length < minimum) return null;
  const planned = mode_of(kept.map((s) => s.plannedSlotMinutes));
  const delta = round_half_up(kept.reduce((a, s) => a + s.deltaMinutes, 0) / kept.length);
  const plannedLabel = minutes_clock(planned);
  const actualLabel = minutes_clock(planned + delta);
  return {
    plannedLabel,
    actualLabel,
    weekdayMon0: weekday,
    sampleCount: kept.length,
    deltaMinutes: delta,
    sentence: `You plan ${plannedLabel}. You have started at ${actualLabel} on average for ${kept.length} weeks.`
  };
}

export function night_bars(
  sessions: readonly HabitSession[],
  o: HabitOptions & { firstSlot: number; rowCount: number; weekdayMon0: number }
): NightBar[] {
  const samples = night_samples(sessions, o.zone, since_of(o))
    .filter((s) => s.weekdayMon0 === o.weekdayMon0)
    .sort((a, b) => b.startedUtcMs - a.startedUtcMs);
  const clamp = (v: number) => Math.min(o.rowCount, Math.max(0, v));
  return samples.map((s) => {
    const row = (t: number) => {
      const l = local_time(o.zone, t);
      return (l.minutes + (l.day - s.epochDay) * 1440) / 30 - o.firstSlot;
    };
    const start = row(s.startedUtcMs);
    const end = s.endedUtcMs === null ? start + 1 : row(s.endedUtcMs);
    const startRow = clamp(start);
    const endRow = Math.max(startRow, Math.min(o.rowCount, end));
    const planned = s.plannedSlotMinutes / 30 - o.firstSlot;
    const date = date_of_epoch_day(s.epochDay);
    return {
      label: `${MONTH_SHORT[Number(date.slice(5, 7)) - 1]} ${date.slice(8, 10)}`,
      startRow,
      endRow,
      plannedRow: planned >= 0 && planned <= o.rowCount ? planned : null,
      title: `${minutes_clock(s.plannedSlotMinutes + s.deltaMinutes)} — ${
        s.endedUtcMs === null ? 'still going' : minutes_clock(local_time(o.zone, s.endedUtcMs).minutes)
      }`
    };
  });
}
