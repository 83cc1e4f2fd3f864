import { describe, expect, it } from 'vitest';
import { build_zone_timeline, resolve_local_time } from './timezones';
import { apply_exceptions, build_evening_grid, timeline_resolver, free_shade, nobody_said, project_pattern, tally_cells, type SheetException } from './grid';
import { Busy, empty_pattern, Free, Maybe, paint_day_range, Unsaid, type WeekPattern } from './pattern';

const DAY = 86_400_000;

function sheet(viewerZone: string, startDate: string, dayCount = 1) {
  const grid = build_evening_grid({
    startDate,
    dayCount,
    firstSlot: 32,
    rowCount: 20,
    resolve: (y, mo, d, h, mi) => resolve_local_time(viewerZone, y, mo, d, h, mi)
  });
  const span: [number, number] = [grid.cells[0].utcMs - DAY, grid.cells[grid.cells.length - 1].utcMs + DAY];
  const timeline = (zone: string) => build_zone_timeline(zone, ...span);
  return { grid, timeline };
}
const week = (...paint: [number, number, number, number][]): WeekPattern =>
  paint.reduce((p, [w, a, b, s]) => paint_day_range(p, w, a, b, s as 0 | 1 | 2 | 3), empty_pattern());
const ex = (on_date: string, start_slot: number, end_slot: number, state = 'busy'): SheetException => ({
  id: `${on_date}-${start_slot}`,
  user_id: 'm',
  on_date,
  start_slot,
  end_slot,
  state
});

describe('a London viewer across clock changes', () => {
  it('marks the spring-forward half hours as gone, for everybody', () => {
    const { grid, timeline } = sheet('Europe/London', '2025-03-29');
    expect(grid.columns).toEqual([{ date: '2025-03-29', weekdayMon0: 5 }]);
    expect(grid.cells.map((c) => c.exists).flatMap((e, r) => (e ? [] : [r]))).toEqual([18, 19]);
    const allFree = week(...[0, 1, 2, 3, 4, 5, 6].map((w) => [w, 0, 47, Free] as [number, number, number, number]));
    const states = project_pattern({ pattern: allFree, timeline: timeline('Europe/London'), grid });
    expect([states[17], states[18], states[19]]).toEqual([Free, Unsaid, Unsaid]);
  });

  it('counts the repeated autumn half hour with the more available answer', () => {
    const { grid, timeline } = sheet('Europe/London', '2025-10-25');
    const row18 = grid.cells[18];
    expect([row18.utcMs, row18.foldUtcMs]).toEqual([Date.parse('2025-10-26T00:00:00Z'), Date.parse('2025-10-26T01:00:00Z')]);
    expect(grid.cells[19].foldUtcMs).toBe(Date.parse('2025-10-26T01:30:00Z'));
    // A UTC member: Sunday 00:00 busy, Sunday 01:00 free; both are London's 01:00.
    const pattern = week([6, 0, 1, Busy], [6, 2, 2, Free]);
    const states = project_pattern({ pattern, timeline: timeline('UTC'), grid });
    expect(states[18]).toBe(Free);
    const busyOnly = project_pattern({ pattern: week([6, 0, 3, Busy]), timeline: timeline('UTC'), grid });
    expect(busyOnly[18]).toBe(Busy);
  });
});

describe('projecting a member from another zone', () => {
  it.each([
    // viewer zone, start date (the column), row, member zone, member weekday and slot that must be read
    ['America/New_York', '2025-01-14', 10, 'Europe/Berlin', 2, 6], // Tue 21:00 New York is Wed 03:00 Berlin
    ['UTC', '2025-01-14', 0, 'Asia/Kathmandu', 1, 43], // 16:00 UTC is 21:45 at +5:45: the 21:30 slot
    ['America/New_York', '2025-07-15', 10, 'Europe/Berlin', 2, 6] // summer: both zones moved, the gap stays 6 h
  ])('%s %s row %i reads the %s member at weekday %i slot %i', (viewer, date, row, member, w, s) => {
    const { grid, timeline } = sheet(viewer, date);
    const states = project_pattern({ pattern: week([w, s, s, Free]), timeline: timeline(member), grid });
    expect(Array.from(states).flatMap((v, i) => (v === Free ? [i] : []))).toEqual([row]);
  });

  it('gives a member without a zone nothing, painted week and exceptions alike', () => {
    const { grid } = sheet('UTC', '2025-01-14');
    const states = project_pattern({ pattern: week([1, 0, 47, Free]), timeline: null, grid });
    expect(states.every((v) => v === Unsaid)).toBe(true);
    expect(apply_exceptions(states, { exceptions: [ex('2025-01-14', 0, 96)], timeline: null, grid }).touched).toEqual([]);
  });
});

describe('exceptions', () => {
  const { grid, timeline } = sheet('UTC', '2025-01-14', 2);
  const utc = timeline('UTC');
  const run = (exceptions: SheetException[]) =>
    apply_exceptions(project_pattern({ pattern: empty_pattern(), timeline: utc, grid }), { exceptions, timeline: utc, grid });

  it.each([
    // on_date, start, end → touched cells (20 rows a column, 2 columns)
    ['2025-01-14', 0, 52, [...Array(20).keys()]], // 16:00 to 01:30 the next morning
    ['2025-01-14', 0, 48, [...Array(16).keys()]], // ends at midnight
    ['2025-01-14', 42, 96, [...Array(26).keys()].map((i) => i + 10)], // 21:00 through the whole next day, not the morning after
    ['2025-01-13', 0, 96, [...Array(16).keys()]] // yesterday's long exception covers today's evening up to midnight
  ])('%s %i–%i sets the cells it covers', (date, a, b, cells) => {
    expect(run([ex(date, a, b)]).touched).toEqual(cells);
  });

  it('lets the first of two overlapping exceptions win, on a null pattern too', () => {
    const { states } = run([ex('2025-01-14', 40, 44, 'maybe'), ex('2025-01-14', 32, 52, 'free')]);
    expect([states[7], states[8], states[12], states[0]]).toEqual([Free, Maybe, Free, Free]);
  });
});

describe('counts and shade', () => {
  it('tallies members per cell and keeps unsaid apart from busy', () => {
    const t = tally_cells([Uint8Array.of(Free, Unsaid), Uint8Array.of(Maybe, Unsaid), Uint8Array.of(Busy, Unsaid)], 2);
    expect([t.free[0], t.maybe[0], t.busy[0], t.unknown[0], t.total]).toEqual([1, 1, 1, 0, 3]);
    expect([nobody_said(t, 0), nobody_said(t, 1)]).toEqual([false, true]);
  });

  it('ramps the shade for eight members', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 8].map((f) => Math.round(free_shade(f, 8) * 100))).toEqual([0, 15, 23, 30, 38, 46, 53, 61, 82]);
    expect(free_shade(3, 0)).toBe(0);
  });
});

describe('resolving from a timeline', () => {
  it.each([
    ['Europe/London', '2025-03-29'],
    ['Europe/London', '2025-10-25'],
    ['America/New_York', '2025-03-08'],
    ['America/New_York', '2025-11-01'],
    ['Asia/Kathmandu', '2025-06-01'],
    ['Australia/Lord_Howe', '2025-04-05']
  ])('gives the same grid as formatting in %s around %s', (zone, date) => {
    const { grid } = sheet(zone, date, 3);
    const start = Date.parse(`${date}T00:00:00Z`);
    const timeline = build_zone_timeline(zone, start - 2 * DAY, start + 5 * DAY)!;
    const fast = build_evening_grid({ startDate: date, dayCount: 3, firstSlot: 32, rowCount: 20, resolve: timeline_resolver(timeline) });
    expect(fast).toEqual(grid);
  });
});
