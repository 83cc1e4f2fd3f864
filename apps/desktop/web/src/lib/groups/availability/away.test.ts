import { describe, expect, it } from 'vitest';
import type { SheetException } from '$lib/shared/api/records';
import { away_label, build_exception, current_away, exception_end_limit, extent_summary, parse_half_hour, span_text } from './away';

const x = (on_date: string, start_slot: number, end_slot: number): SheetException => ({ id: on_date, user_id: 'me', on_date, start_slot, end_slot, state: 'busy' });

describe('building the body', () => {
  it.each([
    [{ extent: 'all', clock: '21:00', note: '' }, { body: { on_date: '2025-03-06', start_slot: 0, end_slot: 52, state: 'busy' } }],
    [{ extent: 'from', clock: '19:30', note: '  late shift ' }, { body: { on_date: '2025-03-06', start_slot: 39, end_slot: 52, state: 'busy', note: 'late shift' } }],
    [{ extent: 'until', clock: '18:00', note: '   ' }, { body: { on_date: '2025-03-06', start_slot: 0, end_slot: 36, state: 'busy' } }],
    [{ extent: 'until', clock: '00:00', note: '' }, { reason: 'order' }],
    [{ extent: 'from', clock: '19:15', note: '' }, { reason: 'time' }],
    [{ extent: 'all', clock: '', note: '😀'.repeat(201) }, { reason: 'note' }]
  ] as const)('%j', (form, result) => {
    expect(build_exception({ onDate: '2025-03-06', endSlot: 52, ...form })).toEqual(result);
  });

  it('reads only half-hour clocks and caps the end at the next day', () => {
    expect(['0:30', ' 23:30 ', '24:00', '12:15', '1230'].map(parse_half_hour)).toEqual([1, 47, null, null, null]);
    expect([exception_end_limit(32, 20), exception_end_limit(0, 10), exception_end_limit(90, 20)]).toEqual([52, 48, 96]);
  });

  it('summarises the extent', () => {
    expect(extent_summary({ extent: 'all', clock: '', endSlot: 52 }).text).toBe('The whole of that day, through to 02:00 the next morning.');
    expect(extent_summary({ extent: 'until', clock: '18:00', endSlot: 52 }).text).toBe('From 00:00 until 18:00.');
    expect(extent_summary({ extent: 'from', clock: '20:00', endSlot: 48 }).text).toBe('From 20:00 through to midnight, when the day ends.');
    expect(extent_summary({ extent: 'from', clock: 'x', endSlot: 52 })).toEqual({ text: 'Pick a time on the half hour.', warn: true });
  });
});

describe('naming an exception', () => {
  it.each([
    [x('2025-03-06', 0, 52), 'away thu · until mar 7', 'all day'],
    [x('2025-03-06', 0, 42), 'away thu · until 21:00', 'until 21:00'],
    [x('2025-03-06', 40, 52), 'away thu · until mar 7', 'from 20:00'],
    // The end day is floor(end / 48) days on: an end at slot 48 is the next day's midnight.
    [x('2025-03-06', 0, 48), 'away thu · until mar 7', 'until 00:00'],
    [x('2025-03-06', 0, 47), 'away thu · until 23:30', 'until 23:30'],
    [x('2025-03-31', 0, 52), 'away mon · until apr 1', 'all day'],
    [x('2025-03-06', 42, 96), 'away thu · until mar 8', 'from 21:00'],
    [x('bad', 0, 52), 'away', 'all day']
  ])('%j', (ex, label, span) => {
    expect(away_label(ex)).toBe(label);
    expect(span_text(ex, 52)).toBe(span);
  });

  it.each([
    ['the first not yet ended', [x('2025-03-09', 0, 52), x('2025-03-03', 0, 52)], '2025-03-05', '2025-03-09'],
    ['one ending at 02:00 today', [x('2025-03-09', 0, 52), x('2025-03-03', 0, 52)], '2025-03-10', '2025-03-09'],
    ['the last once every one has ended', [x('2025-03-09', 0, 52), x('2025-03-03', 0, 52)], '2025-03-12', '2025-03-09'],
    ['yesterday 21:00 to 02:00 this morning', [x('2025-03-04', 42, 52)], '2025-03-05', '2025-03-04'],
    ['an end at slot 48 reaches today', [x('2025-03-09', 0, 20), x('2025-03-04', 0, 48)], '2025-03-05', '2025-03-04'],
    ['an end at 23:30 has ended by today', [x('2025-03-09', 0, 20), x('2025-03-04', 0, 47)], '2025-03-05', '2025-03-09'],
    ['none without exceptions', [], '2025-03-05', null]
  ] as const)('current exception: %s', (_, list, today, date) => {
    expect(current_away(list, today)?.on_date ?? null).toBe(date);
  });
});
