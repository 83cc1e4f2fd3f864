/**
 * Time-zone arithmetic on the platform's own `Intl` and its copy of the IANA database: checking a
 * typed zone name, a zone's offset at an instant, wall-clock times across daylight-saving gaps and
 * folds, and a compact table of a zone's offset changes over a span. No zone data ships with us.
 */
import type { EditOutcome } from '../roster/roles';

export const TIMEZONE_NAME_MAX = 64;
const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;

/** One to three "/"-joined segments; later segments may also hold ".". */
const ZONE_SHAPE = /^[A-Za-z0-9+_-]+(?:\/[A-Za-z0-9+_.-]+){0,2}$/;

export interface ZoneBreak {
  fromUtcMs: number;
  offsetMinutes: number;
}
export interface ZoneTimeline {
  zone: string;
  breaks: ZoneBreak[];
}
export type ZoneProblem = 'too_long' | 'shape' | 'unknown';
export type ZoneCheck = { ok: true; zone: string | null } | { ok: false; reason: ZoneProblem };

// Formatting is slow; one formatter per zone lives as long as the interface does.
const formatters = new Map<string, Intl.DateTimeFormat>();

export function zone_formatter(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit'
    });
    formatters.set(zone, f);
  }
  return f;
}

export function is_known_timezone(zone: string): boolean {
  try {
    zone_formatter(zone);
    return true;
  } catch {
    return false;
  }
}

export function zone_offset_minutes(zone: string, instant: number): number {
  const parts: Record<string, number> = {};
  for (const p of zone_formatter(zone).formatToParts(new Date(instant))) {
    if (p.type !== 'literal') parts[p.type] = Number(p.value);
  }
  const hour = parts.hour === 24 ? 0 : parts.hour;
  const asUtc = Date.UTC(parts.year, parts.month - 1, parts.day, hour, parts.minute, parts.second);
  return Math.round((asUtc - instant) / MINUTE_MS);
}

/** The instants at which the zone's clocks read that time: one, two at a fold, one after the jump in a gap. */
export function resolve_local_time(
  zone: string,
  year: number,
  month: number,
  day: number,
  hour: number,
  minute: number
): { instants: number[]; gap: boolean } {
  const guess = Date.UTC(year, month - 1, day, hour, minute);
  const candidates = [
    ...new Set([zone_offset_minutes(zone, guess), zone_offset_minutes(zone, guess - DAY_MS), zone_offset_minutes(zone, guess + DAY_MS)])
  ];
  const accepted = candidates
    .map((c) => ({ c, at: guess - c * MINUTE_MS }))
    .filter(({ c, at }) => zone_offset_minutes(zone, at) === c)
    .map(({ at }) => at);
  if (accepted.length === 0) {
    return { instants: [guess - Math.min(...candidates) * MINUTE_MS], gap: true };
  }
  return { instants: [...new Set(accepted)].sort((a, b) => a - b), gap: false };
}

/** The offsets of a span, found once so that `offset_at` needs no formatting. Null for an unknown zone. */
export function build_zone_timeline(zone: string, startMs: number, endMs: number): ZoneTimeline | null {
  if (!is_known_timezone(zone)) return null;
  let current = zone_offset_minutes(zone, startMs);
  const breaks: ZoneBreak[] = [{ fromUtcMs: startMs, offsetMinutes: current }];
  // A zone changes its offset at most once a day, so a daily probe and a bisection find every change.
  for (let probe = startMs + DAY_MS; probe < endMs + DAY_MS; probe += DAY_MS) {
    const point = Math.min(probe, endMs);
    const offset = zone_offset_minutes(zone, point);
    if (offset === current) continue;
    let low = point - DAY_MS;
    let high = point;
    while (high - low > MINUTE_MS) {
      const mid = low + Math.floor((high - low) / 2 / MINUTE_MS) * MINUTE_MS;
      if (mid === low) break;
      if (zone_offset_minutes(zone, mid) === current) low = mid;
      else high = mid;
    }
    breaks.push({ fromUtcMs: high, offsetMinutes: offset });
    current = offset;
  }
  return { zone, breaks };
}

export function offset_at(timeline: ZoneTimeline, instant: number): number {
  const { breaks } = timeline;
  for (let i = breaks.length - 1; i >= 1; i--) {
    if (breaks[i].fromUtcMs <= instant) return breaks[i].offsetMinutes;
  }
  return breaks[0].offsetMinutes;
}

export function guess_timezone(): string {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone ? zone : 'UTC';
  } catch {
    return 'UTC';
  }
}

export function list_timezones(): string[] | null {
  const supported = (Intl as unknown as { supportedValuesOf?: (key: string) => string[] }).supportedValuesOf;
  if (typeof supported !== 'function') return null;
  try {
    const zones = supported('timeZone');
    return Array.isArray(zones) && zones.length > 0 ? zones : null;
  } catch {
    return null;
  }
}

export function check_timezone(text: string | null | undefined): ZoneCheck {
  const name = String(text ?? '').trim();
  if (name === '') return { ok: true, zone: null };
  if ([...name].length > TIMEZONE_NAME_MAX) return { ok: false, reason: 'too_long' };
  if (!ZONE_SHAPE.test(name)) return { ok: false, reason: 'shape' };
  if (!is_known_timezone(name)) return { ok: false, reason: 'unknown' };
  return { ok: true, zone: name };
}

export function timezone_problem_text(reason: string): string {
  if (reason === 'too_long') return `A timezone name is at most ${TIMEZONE_NAME_MAX} characters`;
  if (reason === 'shape') return 'That does not look like a timezone name — try Europe/Lisbon';
  return 'This browser does not know that timezone — pick one from the list';
}

export function timezone_change(current: string | null | undefined, typed: string): EditOutcome<{ timezone: string | null }> {
  const check = check_timezone(typed);
  if (!check.ok) return { reason: check.reason };
  if (check.zone === (current ?? null)) return { reason: 'unchanged' };
  return { body: { timezone: check.zone } };
}
