import { describe, expect, it } from 'vitest';
import {
  Busy,
  copy_evening,
  date_of_epoch_day,
  decode_pattern,
  empty_pattern,
  encode_pattern,
  epoch_day_of,
  Free,
  Maybe,
  paint_day_range,
  paint_evening_block,
  slot_clock,
  state_at,
  Unsaid,
  weekday_of,
  type SlotState
} from './pattern';

describe('week pattern text', () => {
  it.each([
    ['null', null],
    ['empty', ''],
    ['335 characters', 'f'.repeat(335)],
    ['one x among 336', 'f'.repeat(100) + 'x' + 'f'.repeat(235)]
  ])('decodes %s to all unsaid', (_, text) => {
    expect(decode_pattern(text).every((v) => v === Unsaid)).toBe(true);
  });

  it('round-trips every state and refuses a wrong length', () => {
    const text = 'ufmb'.repeat(84);
    expect(encode_pattern(decode_pattern(text))).toBe(text);
    expect(() => encode_pattern(new Array(335).fill(0))).toThrow(/not 335$/);
  });
});

describe('calendar and clock', () => {
  it.each([
    [0, 3],
    [-1, 2],
    [19723, 0]
  ])('weekday of epoch day %i is %i', (n, w) => expect(weekday_of(n)).toBe(w));

  it('maps dates and slots', () => {
    expect(epoch_day_of('2024-01-01')).toBe(19723);
    expect(epoch_day_of('2024-xx-01')).toBeNaN();
    expect(date_of_epoch_day(0)).toBe('1970-01-01');
    expect([-1, 47, 52, 96].map(slot_clock)).toEqual(['23:30', '23:30', '02:00', '00:00']);
  });
});

const painted = (p: SlotState[]) => p.flatMap((v, i) => (v === Unsaid ? [] : [i]));

describe('painting', () => {
  it('paints a day range in either order and holds the end at 47', () => {
    expect(paint_day_range(empty_pattern(), 1, 5, 2, Free)).toEqual(paint_day_range(empty_pattern(), 1, 2, 5, Free));
    expect(painted(paint_day_range(empty_pattern(), 0, 45, 60, Busy))).toEqual([45, 46, 47]);
  });

  it('carries an evening block past Sunday midnight into Monday', () => {
    const p = paint_evening_block(empty_pattern(), { fromColumn: 6, toColumn: 6, fromAbsolute: 46, toAbsolute: 49, state: Maybe });
    expect(painted(p)).toEqual([0, 1, 6 * 48 + 46, 6 * 48 + 47]);
  });

  it('paints every column between the ends', () => {
    const p = paint_evening_block(empty_pattern(), { fromColumn: 4, toColumn: 2, fromAbsolute: 40, toAbsolute: 40, state: Free });
    expect(painted(p)).toEqual([2 * 48 + 40, 3 * 48 + 40, 4 * 48 + 40]);
  });

  it('copies one evening over the others, morning rows included', () => {
    let p = empty_pattern();
    p = paint_day_range(p, 0, 32, 47, Free); // Monday evening
    p = paint_day_range(p, 1, 0, 3, Busy); // Tuesday's early morning, part of Monday's column
    p = paint_day_range(p, 0, 0, 3, Maybe); // Monday morning: the end of Sunday's column
    const copied = copy_evening(p, 0, 32, 20);
    for (let w = 0; w < 7; w++) expect(state_at(copied, w, 40)).toBe(Free);
    // Monday's own column and the Tuesday morning after it are untouched sources.
    expect(state_at(copied, 1, 0)).toBe(Busy);
    // Sunday's column ends in Monday 00:00–01:30, which now takes the source's after-midnight rows.
    expect([0, 1, 2, 3].map((s) => state_at(copied, 0, s))).toEqual([Busy, Busy, Busy, Busy]);
    expect(state_at(p, 0, 0)).toBe(Maybe);
  });
});
