/** The figures of a group's storage use and of its eviction schedule. */
import { formatStorageBytes } from '$lib/shared/group-texts';

export type StorageState = 'none' | 'ok' | 'warn' | 'full';
export type ExpiryUrgency = 'urgent' | 'muted';

const DAY_MS = 86_400_000;
/** Room one night of eight POVs takes. */
export const BYTES_PER_SESSION = 25_000_000_000;
export const WARN_PERCENT = 85;
export const URGENT_DAYS = 5;

const num = (v: unknown) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

export function usage_percent(used: unknown, limit: unknown): number {
  const l = num(limit);
  if (l <= 0) return 0;
  const pct = Math.floor((num(used) / l) * 100 + 0.5);
  return Math.min(100, Math.max(0, pct));
}

export function storage_state(used: unknown, limit: unknown): StorageState {
  const l = num(limit);
  if (l <= 0) return 'none';
  if (num(used) >= l) return 'full';
  return usage_percent(used, l) >= WARN_PERCENT ? 'warn' : 'ok';
}

export function free_text(used: unknown, limit: unknown): string {
  return formatStorageBytes(Math.max(0, num(limit) - num(used)));
}

export function sessions_left_estimate(used: unknown, limit: unknown): number {
  return Math.max(0, Math.floor((num(limit) - num(used)) / BYTES_PER_SESSION));
}

const instantMs = (instant: string | number | null | undefined): number | null => {
  if (instant === null || instant === undefined || instant === '') return null;
  const t = typeof instant === 'number' ? instant : Date.parse(instant);
  return Number.isFinite(t) ? t : null;
};

/** Whole days ahead, rounded down: negative once past. NaN when the instant cannot be read. */
export function days_until(instant: string | number | null | undefined, now: number = Date.now()): number {
  const t = instantMs(instant);
  return t === null ? Number.NaN : Math.floor((t - now) / DAY_MS);
}

export function expiry_urgency(instant: string | number | null | undefined, now: number = Date.now()): ExpiryUrgency {
  return days_until(instant, now) <= URGENT_DAYS ? 'urgent' : 'muted';
}

/** "5 Mar 2026", or "—" without an instant. */
export function format_schedule_date(instant: string | number | null | undefined, timeZone?: string): string {
  const t = instantMs(instant);
  if (t === null) return '—';
  return new Date(t).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric', timeZone });
}

/** "08:30" in British 24-hour form. */
export function format_schedule_time(instant: string | number | null | undefined, timeZone?: string): string {
  const t = instantMs(instant);
  if (t === null) return '—';
  return new Date(t).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hour12: false, timeZone });
}

/** A day after the group went over in the hard zone. */
export function hard_deadline(hardOverSince: string | null | undefined): number | null {
  const t = instantMs(hardOverSince);
  return t === null ? null : t + DAY_MS;
}
