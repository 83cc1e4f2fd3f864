import { describe, expect, it } from 'vitest';
import {
  days_until, expiry_urgency, format_schedule_date, format_schedule_time, free_text, hard_deadline, sessions_left_estimate,
  storage_state, usage_percent
} from './storage';

const GB = 1e9;
const LIMIT = 1000 * GB;
const NOW = Date.UTC(2026, 2, 1, 12, 0, 0);
const DAY = 86_400_000;

describe('usage percent and state', () => {
  it.each([
    ['84.4 % rounds down, ok', 844 * GB, LIMIT, 84, 'ok'],
    ['84.5 % rounds half up, warn', 845 * GB, LIMIT, 85, 'warn'],
    ['just under the limit is warn, not full', LIMIT - 1, LIMIT, 100, 'warn'],
    ['equal to the limit is full', LIMIT, LIMIT, 100, 'full'],
    ['over the limit stays at 100 and full', 2 * LIMIT, LIMIT, 100, 'full'],
    ['0.5 % rounds to 1', 5 * GB, LIMIT, 1, 'ok'],
    ['empty', 0, LIMIT, 0, 'ok'],
    ['no limit', 10 * GB, 0, 0, 'none'],
    ['a negative limit', 10 * GB, -5, 0, 'none'],
    ['unreadable figures', 'x', undefined, 0, 'none']
  ])('%s', (_name, used, limit, pct, state) => {
    expect(usage_percent(used, limit)).toBe(pct);
    expect(storage_state(used, limit)).toBe(state);
  });

  it.each([
    [LIMIT - 60 * GB, 2, '60 GB'],
    [LIMIT - 20 * GB, 0, '20 GB'],
    [LIMIT + 50 * GB, 0, '0 GB'],
    [0, 40, '1 TB']
  ])('used %d: %d more sessions, %s free', (used, sessions, free) => {
    expect(sessions_left_estimate(used, LIMIT)).toBe(sessions);
    expect(free_text(used, LIMIT)).toBe(free);
  });
});

describe('days until and expiry urgency', () => {
  it.each([
    ['in exactly 5 days', NOW + 5 * DAY, 5, 'urgent'],
    ['in 5 days and a bit', NOW + 5 * DAY + 3_600_000, 5, 'urgent'],
    ['in 6 days', NOW + 6 * DAY, 6, 'muted'],
    ['already past by an hour', NOW - 3_600_000, -1, 'urgent'],
    ['a minute ahead', NOW + 60_000, 0, 'urgent']
  ])('%s', (_name, at, days, urgency) => {
    const iso = new Date(at).toISOString();
    expect(days_until(iso, NOW)).toBe(days);
    expect(expiry_urgency(iso, NOW)).toBe(urgency);
  });

  it('an unreadable instant is never urgent', () => {
    expect(days_until('not a date', NOW)).toBeNaN();
    expect(expiry_urgency(null, NOW)).toBe('muted');
  });
});

describe('schedule dates', () => {
  it.each([
    ['2026-03-05T10:00:00.000Z', '5 Mar 2026'],
    [null, '—'],
    ['', '—'],
    ['garbage', '—']
  ])('%s → %s', (instant, text) => expect(format_schedule_date(instant, 'UTC')).toBe(text));

  it('the hard-zone deadline is a day after going over', () => {
    const deadline = hard_deadline('2026-03-03T08:30:00.000Z');
    expect(format_schedule_time(deadline, 'UTC')).toBe('08:30');
    expect(format_schedule_date(deadline, 'UTC')).toBe('4 Mar 2026');
    expect(hard_deadline(null)).toBeNull();
  });
});
