import { describe, expect, it } from 'vitest';
import { build_zone_timeline } from './timezones';
import { habit_summary, mode_of, night_bars, type HabitSession } from './habit';

const NOW = Date.parse('2025-04-20T12:00:00Z');
const berlin = build_zone_timeline('Europe/Berlin', NOW - 43 * 86_400_000, NOW + 16 * 86_400_000)!;
const utc = build_zone_timeline('UTC', NOW - 43 * 86_400_000, NOW + 16 * 86_400_000)!;
const at = (iso: string, lateMin = 0, lengthMin: number | null = 180): HabitSession => {
  const s = Date.parse(iso);
  return {
    scheduled_for: iso,
    started_at: new Date(s + lateMin * 60_000).toISOString(),
    ended_at: lengthMin === null ? null : new Date(s + (lateMin + lengthMin) * 60_000).toISOString()
  };
};
// Tuesdays 2025-03-18 to 2025-04-15; Berlin changed its clocks on 30 March.
const tue = (d: string, utcTime: string, late = 0) => at(`2025-${d}T${utcTime}:00.000Z`, late);

describe('habit summary', () => {
  it('reads each session in the offset of its own date', () => {
    const sessions = [tue('03-18', '19:00', 10), tue('03-25', '19:00', 20), tue('04-01', '18:00', 0), tue('04-08', '18:00', 5)];
    const s = habit_summary(sessions, { nowMs: NOW, zone: berlin })!;
    // 19:00 UTC before the change and 18:00 UTC after are both 20:00 in Berlin.
    expect(s).toMatchObject({ plannedLabel: '20:00', actualLabel: '20:09', weekdayMon0: 1, sampleCount: 4 });
    expect(s.sentence).toBe('You plan 20:00. You have started at 20:09 on average for 4 weeks.');
  });

  it.each([
    ['fewer than three sessions', [tue('04-01', '19:00'), tue('04-08', '19:00')]],
    ['only two on the usual weekday', [tue('04-01', '19:00'), tue('04-08', '19:00'), at('2025-04-03T19:00:00Z'), at('2025-04-10T19:00:00Z'), at('2025-04-12T19:00:00Z')]],
    ['unstarted or too old sessions left out', [tue('04-01', '19:00'), tue('04-08', '19:00'), { scheduled_for: '2025-04-15T19:00:00Z', started_at: null }, tue('02-25', '19:00')]]
  ])('no summary with %s', (_, sessions) => expect(habit_summary(sessions, { nowMs: NOW, zone: utc })).toBeNull());

  it('takes the smallest of equally frequent values', () => {
    expect(mode_of([1200, 1260, 1260, 1200])).toBe(1200);
    expect(mode_of([3, 1, 3, 1, 5])).toBe(1);
  });
});

describe('night bars', () => {
  it('places bars on the grid rows, most recent first', () => {
    const sessions = [at('2025-04-15T21:10:00Z', 0, null), at('2025-04-08T15:00:00Z', 0, 60), at('2025-04-01T14:00:00Z', 13 * 60, 60)];
    const bars = night_bars(sessions, { nowMs: NOW, zone: utc, firstSlot: 32, rowCount: 20, weekdayMon0: 1 });
    expect(bars.map((b) => b.label)).toEqual(['Apr 15', 'Apr 08', 'Apr 01']);
    expect(bars[0].title).toBe('21:10 — still going');
    for (const v of [bars[0].startRow, bars[0].plannedRow!]) expect(v).toBeCloseTo(10 + 1 / 3);
    expect(bars[0].endRow).toBeCloseTo(11 + 1 / 3);
    expect(bars[1]).toMatchObject({ startRow: 0, endRow: 0, plannedRow: null, title: '15:00 — 16:00' });
    // Started at 03:00 the next morning: past the plot's bottom.
    expect(bars[2]).toMatchObject({ startRow: 20, endRow: 20, plannedRow: null });
  });
});
