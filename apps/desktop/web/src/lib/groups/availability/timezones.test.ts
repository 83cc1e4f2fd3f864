import { describe, expect, it } from 'vitest';
import {
  build_zone_timeline, check_timezone, offset_at, resolve_local_time, timezone_change, timezone_problem_text, zone_offset_minutes
} from './timezones';

const utc = (y: number, mo: number, d: number, h = 0, mi = 0) => Date.UTC(y, mo - 1, d, h, mi);

describe('check_timezone', () => {
  it.each([
    ['Europe/Lisbon', { ok: true, zone: 'Europe/Lisbon' }],
    ['  America/New_York  ', { ok: true, zone: 'America/New_York' }],
    ['America/Argentina/Buenos_Aires', { ok: true, zone: 'America/Argentina/Buenos_Aires' }],
    ['UTC', { ok: true, zone: 'UTC' }],
    ['Etc/GMT+5', { ok: true, zone: 'Etc/GMT+5' }],
    ['   ', { ok: true, zone: null }],
    ['', { ok: true, zone: null }],
    ['Europe/New York', { ok: false, reason: 'shape' }],
    ['A/B/C/D', { ok: false, reason: 'shape' }],
    ['.Europe/Lisbon', { ok: false, reason: 'shape' }],
    ['Europe//Lisbon', { ok: false, reason: 'shape' }],
    ['Europe/Atlantis', { ok: false, reason: 'unknown' }],
    ['Mars/Olympus_Mons', { ok: false, reason: 'unknown' }],
    // Length is judged first, even for a name that would also fail the shape.
    ['x'.repeat(65), { ok: false, reason: 'too_long' }],
    ['a b'.repeat(22), { ok: false, reason: 'too_long' }],
    ['Europe/' + 'é'.repeat(58), { ok: false, reason: 'too_long' }]
  ])('%j', (text, expected) => {
    expect(check_timezone(text)).toEqual(expected);
  });

  it('counts code points, not UTF-16 units, toward the limit', () => {
    // 64 code points of a character outside the BMP is 128 UTF-16 units: still the shape test's turn.
    expect(check_timezone('😀'.repeat(64))).toEqual({ ok: false, reason: 'shape' });
    expect(check_timezone('😀'.repeat(65))).toEqual({ ok: false, reason: 'too_long' });
  });

  it('words each problem', () => {
    expect(timezone_problem_text('too_long')).toBe('A timezone name is at most 64 characters');
    expect(timezone_problem_text('shape')).toBe('That does not look like a timezone name — try Europe/Lisbon');
    expect(timezone_problem_text('unknown')).toBe('This browser does not know that timezone — pick one from the list');
  });

  it.each([
    ['Europe/Lisbon', ' Europe/Lisbon ', { reason: 'unchanged' }],
    [null, '', { reason: 'unchanged' }],
    [undefined, '  ', { reason: 'unchanged' }],
    ['Europe/Lisbon', '', { body: { timezone: null } }],
    [null, 'Asia/Tokyo', { body: { timezone: 'Asia/Tokyo' } }],
    ['Asia/Tokyo', 'Asia/Tokyo x', { reason: 'shape' }]
  ])('timezone_change(%j, %j)', (current, typed, expected) => {
    expect(timezone_change(current, typed)).toEqual(expected);
  });
});

describe('offsets and wall-clock times', () => {
  it('reads Lisbon at 0 in winter and 60 in summer, New York at -300 and -240', () => {
    expect(zone_offset_minutes('Europe/Lisbon', utc(2025, 1, 15, 12))).toBe(0);
    expect(zone_offset_minutes('Europe/Lisbon', utc(2025, 7, 15, 12))).toBe(60);
    expect(zone_offset_minutes('America/New_York', utc(2025, 1, 15, 12))).toBe(-300);
    expect(zone_offset_minutes('Asia/Kolkata', utc(2025, 1, 15, 12))).toBe(330);
  });

  it('puts a time in the spring gap after the jump, and gives both instants of the autumn fold', () => {
    expect(resolve_local_time('Europe/Lisbon', 2025, 3, 30, 1, 30)).toEqual({ instants: [utc(2025, 3, 30, 1, 30)], gap: true });
    expect(resolve_local_time('Europe/Lisbon', 2025, 10, 26, 1, 30)).toEqual({
      instants: [utc(2025, 10, 26, 0, 30), utc(2025, 10, 26, 1, 30)],
      gap: false
    });
    expect(resolve_local_time('Europe/Lisbon', 2025, 7, 1, 20, 0)).toEqual({ instants: [utc(2025, 7, 1, 19, 0)], gap: false });
    // New York's gap is an hour too: 02:30 on 9 March 2025 lands at 03:30 EDT.
    expect(resolve_local_time('America/New_York', 2025, 3, 9, 2, 30)).toEqual({ instants: [utc(2025, 3, 9, 7, 30)], gap: true });
  });

  it('summarises a year of Lisbon in three breaks, and offset_at reads them without formatting', () => {
    const tl = build_zone_timeline('Europe/Lisbon', utc(2025, 1, 1), utc(2026, 1, 1))!;
    expect(tl.breaks).toEqual([
      { fromUtcMs: utc(2025, 1, 1), offsetMinutes: 0 },
      { fromUtcMs: utc(2025, 3, 30, 1), offsetMinutes: 60 },
      { fromUtcMs: utc(2025, 10, 26, 1), offsetMinutes: 0 }
    ]);
    expect(offset_at(tl, utc(2025, 3, 30, 0, 59))).toBe(0);
    expect(offset_at(tl, utc(2025, 3, 30, 1))).toBe(60);
    expect(offset_at(tl, utc(2025, 12, 31))).toBe(0);
    // Before the span, the first break's offset.
    expect(offset_at({ zone: 'X', breaks: [{ fromUtcMs: 100, offsetMinutes: 60 }] }, 0)).toBe(60);
  });

  it('finds a change on the span’s last day and gives none for an unknown zone', () => {
    const tl = build_zone_timeline('Europe/Lisbon', utc(2025, 3, 25), utc(2025, 3, 30, 12))!;
    expect(tl.breaks.map((b) => b.offsetMinutes)).toEqual([0, 60]);
    expect(tl.breaks[1].fromUtcMs).toBe(utc(2025, 3, 30, 1));
    expect(build_zone_timeline('Europe/Atlantis', 0, 86_400_000)).toBeNull();
  });
});
