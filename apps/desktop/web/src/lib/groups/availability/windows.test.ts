import { describe, expect, it } from 'vitest';
import type { EveningGrid } from './grid';
import { tally_cells } from './grid';
import { Free, Maybe, Unsaid } from './pattern';
import { find_best_windows, missing_members, missing_sentence, window_label } from './windows';

const ROWS = 20;
/** A grid of columns starting on a Monday (2025-03-03), every cell existing unless listed. */
function grid(columns: number, gone: number[] = []): EveningGrid {
  const dates = ['2025-03-03', '2025-03-04', '2025-03-05', '2025-03-06', '2025-03-07'];
  return {
    columns: dates.slice(0, columns).map((date, i) => ({ date, weekdayMon0: i })),
    rowCount: ROWS,
    firstSlot: 32,
    cells: Array.from({ length: columns * ROWS }, (_, i) => ({ utcMs: i, exists: !gone.includes(i), foldUtcMs: null }))
  };
}
/** Members' states from per-column free counts: member m is Free in a cell when m < count. */
function members(total: number, freeCounts: number[][]): Uint8Array[] {
  return Array.from({ length: total }, (_, m) => Uint8Array.from(freeCounts.flat(), (n) => (m < n ? Free : Maybe)));
}
const col = (runs: Record<string, number>) => {
  const out = new Array<number>(ROWS).fill(0);
  for (const [range, n] of Object.entries(runs)) {
    const [a, b] = range.split('-').map(Number);
    for (let r = a; r <= b; r++) out[r] = n;
  }
  return out;
};
const brief = (ws: ReturnType<typeof find_best_windows>) => ws.map((w) => [w.column, w.startRow, w.endRow, w.free]);

describe('finding windows', () => {
  it.each([
    ['a short run of more loses to a long run of fewer', [col({ '0-1': 5, '2-4': 4 })], [[0, 2, 4, 4]]],
    ['the longer of two equal runs in one column', [col({ '0-2': 6, '4-9': 6 })], [[0, 4, 9, 6]]],
    ['a 3-row run with one more beats both', [col({ '0-2': 6, '4-9': 6, '12-14': 7 })], [[0, 12, 14, 7]]],
    ['two rows are never a window', [col({ '0-1': 8 })], []],
    ['equal windows go by column', [col({ '3-8': 6 }), col({ '3-8': 6 })], [[0, 3, 8, 6], [1, 3, 8, 6]]],
    ['a longer window outranks an earlier column', [col({ '3-5': 6 }), col({ '3-8': 6 })], [[1, 3, 8, 6], [0, 3, 5, 6]]]
  ])('%s', (_, counts, expected) => {
    const states = members(8, counts);
    expect(brief(find_best_windows(tally_cells(states, counts.length * ROWS), grid(counts.length)))).toEqual(expected);
  });

  it('keeps at most three windows, one per evening', () => {
    const counts = [col({ '0-5': 3 }), col({ '0-5': 4 }), col({ '0-5': 5 }), col({ '0-5': 6 }), col({ '0-5': 2, '8-12': 2 })];
    const ws = find_best_windows(tally_cells(members(8, counts), 5 * ROWS), grid(5));
    expect(brief(ws)).toEqual([[3, 0, 5, 6], [2, 0, 5, 5], [1, 0, 5, 4]]);
  });

  it('breaks a run at a half hour the clocks remove, and ignores maybe-only or unsaid evenings', () => {
    const counts = [col({ '10-19': 5 })];
    const ws = find_best_windows(tally_cells(members(8, counts), ROWS), grid(1, [14]));
    expect(brief(ws)).toEqual([[0, 15, 19, 5]]);
    const maybeOnly = [Uint8Array.from({ length: ROWS }, () => Maybe)];
    expect(find_best_windows(tally_cells(maybeOnly, ROWS), grid(1))).toEqual([]);
    const unsaid = [new Uint8Array(ROWS).fill(Unsaid)];
    expect(find_best_windows(tally_cells(unsaid, ROWS), grid(1))).toEqual([]);
  });
});

describe('who is missing', () => {
  const g = grid(1);
  const row = (vals: number[]) => Uint8Array.from({ length: ROWS }, (_, r) => vals[r] ?? Unsaid);
  const F = Free, M = Maybe, U = Unsaid;
  it.each([
    // Two members swap halfway: the count stays 2 in every row and both of them come at some point.
    ['members free for part of the window are not missing', [[F, F, F], [F, U, U], [U, F, F], [U, U, U]], 'Di is busy.'],
    ['maybe and unsaid throughout are missing', [[F, F, F], [M, M, M], [U, U, U], [M, U, M]], 'Bo, Cy and Di are busy.'],
    ['free in a single row is enough', [[F, F, F], [U, U, F], [F, U, U], [U, F, U]], 'Everybody.'],
    ['one free throughout, one never', [[F, F, F], [U, U, U]], 'Bo is busy.']
  ])('%s', (_, states, sentence) => {
    const perMember = states.map(row);
    const names = ['Ann', 'Bo', 'Cy', 'Di'].slice(0, states.length);
    const [w] = find_best_windows(tally_cells(perMember, ROWS), g);
    expect([w.startRow, w.endRow]).toEqual([0, 2]);
    expect(missing_sentence(missing_members(perMember, names, g, w), states.length)).toBe(sentence);
  });

  it('with eight on the sheet names five missing as three and more', () => {
    const all = members(8, [col({ '0-5': 3 })]);
    const [w] = find_best_windows(tally_cells(all, ROWS), g);
    expect(missing_sentence(missing_members(all, [...'abcdefgh'], g, w), 8)).toBe('5 away: d, e, f and 2 more.');
  });

  it.each([
    [[], 1, 'Just you.'],
    [[], 2, 'Both of you.'],
    [[], 8, 'Everybody.'],
    [['Ann'], 8, 'Ann is busy.'],
    [['Ann', 'Bo'], 8, 'Ann and Bo are busy.'],
    [['A', 'B', 'C', 'D', 'E'], 8, '5 away: A, B, C and 2 more.']
  ])('%j of %i reads %s', (names, total, text) => expect(missing_sentence(names, total)).toBe(text));
});

describe('labels', () => {
  it.each([
    ['2025-03-07', 42, 48, 'Fri 7 Mar 21:00–00:00 → Sat'],
    ['2025-03-03', 42, 52, 'Mon 3 Mar 21:00–02:00 → Tue'],
    ['2025-03-03', 38, 44, 'Mon 3 Mar 19:00–22:00'],
    // The same evening a week on is told apart by its date.
    ['2025-03-10', 38, 44, 'Mon 10 Mar 19:00–22:00']
  ])('%s %i–%i', (date, a, b, text) => expect(window_label(date, a, b)).toBe(text));
});
