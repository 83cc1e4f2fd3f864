import { describe, expect, it } from 'vitest';
import { vocabularyFrom, capabilities_of } from '$lib/shared/vocabulary';
import type { Pull } from '../types';
import {
  accept_suggestion, boundary_step, change_status, clamp_all, gone_stretches, move_edge, range_at, range_overlaps, range_refusals,
  ranges_dirty, ranges_from_pulls, save_pulls_body, set_in_point, set_out_point, status_tone, upload_suggestions, type EditRange
} from './ranges';

const clock = { zeroMs: Date.parse('2026-12-15T20:00:00.000Z'), lengthMs: 600_000 };
const at = (ms: number) => new Date(clock.zeroMs + ms).toISOString();
const vocab = vocabularyFrom({ segment: 'pull' });
const r = (key: string, startMs: number, endMs: number | null, over: Partial<EditRange> = {}): EditRange => ({
  key, id: key.startsWith('new-') ? undefined : key, startMs, endMs, status: null, statusTouched: false, source: 'manual', linked: false, ...over
});

describe('ranges_from_pulls', () => {
  it('leaves out detected and startless pulls, puts an unparsable start at 0, takes the end from the length', () => {
    const pulls: Pull[] = [
      { id: 'd', source: 'desktop-auto', started_at: at(0), ended_at: at(5000) },
      { id: 'n', started_at: null },
      { id: 'b', started_at: 'garbage', ended_at: null, duration_ms: null },
      { id: 'a', started_at: at(1000), duration_ms: 4000, act_import_id: 'imp', status: 'wipe', source: 'act' }
    ];
    expect(ranges_from_pulls(pulls, clock)).toEqual([r('b', 0, null, { source: '' }), r('a', 1000, 5000, { linked: true, status: 'wipe', source: 'act' })]);
  });
});

describe('range_refusals and overlaps', () => {
  it.each([
    ['open last caller segment that is saved', [r('a', 0, 1000), r('c', 2000, null, { source: 'caller' })], {}],
    ['open caller segment followed by another', [r('c', 0, null, { source: 'caller' }), r('a', 5000, 6000)], { c: 'Pull 01 needs an out point — press O' }],
    ['open segment made here', [r('new-1', 0, null, { source: 'caller' })], { 'new-1': 'Pull 01 needs an out point — press O' }],
    ['backwards', [r('a', 5000, 4000)], { a: 'Pull 01 ends before it starts' }],
    ['longer than a day that also overlaps', [r('a', 0, 90_000_000), r('b', 1000, 2000)], { a: 'Pull 01 is longer than a day' }],
    [
      'a chain of three',
      [r('a', 0, 65_000), r('b', 60_000, 130_000), r('c', 125_000, 140_000)],
      { a: 'Overlaps pull 02 (1:00) — move the out point back', b: 'Overlaps pull 03 (2:05) — move the out point back' }
    ]
  ])('%s', (_name, ranges, want) => expect(range_refusals(ranges, vocab)).toEqual(want));

  it('clips overlaps to the next out point; two open ranges run to infinity', () => {
    expect(range_overlaps([r('a', 0, 5000), r('b', 3000, 4000)])).toEqual([{ key: 'a', startMs: 3000, endMs: 4000 }]);
    expect(range_overlaps([r('a', 0, null), r('b', 3000, null)])).toEqual([{ key: 'a', startMs: 3000, endMs: Infinity }]);
  });
});

describe('edits', () => {
  const sel = r('a', 100_000, 110_000);
  it.each([
    ['59 s before extends', 41_000, 'a', 41_000],
    ['61 s before opens a new one', 39_000, 'new', 100_000],
    ['on the out point opens a new one', 110_000, 'new', 100_000]
  ])('I %s', (_n, t, selected, aStart) => {
    const out = set_in_point([sel], 'a', t);
    expect(out.selected.startsWith(selected)).toBe(true);
    expect(out.ranges.find((x) => x.key === 'a')!.startMs).toBe(aStart);
  });

  it('I twice without O leaves two open new ranges, both refused', () => {
    const one = set_in_point([], null, 1000);
    const two = set_in_point(one.ranges, one.selected, 5000);
    expect(two.ranges.map((x) => x.endMs)).toEqual([null, null]);
    expect(Object.keys(range_refusals(two.ranges, vocab))).toHaveLength(2);
  });

  it('O at or before the in point does nothing; after it replaces the out point', () => {
    expect(set_out_point([sel], 'a', 100_000)).toEqual([sel]);
    expect(set_out_point([sel], 'a', 120_000)[0].endMs).toBe(120_000);
  });

  it('drags stop at zero for the in point, not for the out point, and resort', () => {
    const list = [r('a', 1000, 2000), r('b', 5000, 6000)];
    expect(move_edge(list, 'b', 'start', -50).map((x) => [x.key, x.startMs])).toEqual([['b', 0], ['a', 1000]]);
    expect(move_edge(list, 'b', 'end', 999_999)[1].endMs).toBe(999_999);
  });

  it('after a cut, clamps to the committed bounds; new ranges pass', () => {
    const base = [r('a', 1000, 9000)];
    const moved = move_edge(move_edge(base, 'a', 'start', 200), 'a', 'end', 12_000);
    expect(clamp_all([...moved, r('new-9', 20_000, 21_000)], base).map((x) => [x.startMs, x.endMs])).toEqual([[1000, 9000], [20_000, 21_000]]);
  });

  it('steps between boundaries, skipping one less than 1 ms away', () => {
    const list = [r('a', 1000, 2000), r('b', 3000, null)];
    expect(boundary_step(list, 2000.5, -1)).toBe(1000);
    expect(boundary_step(list, 2000, 1)).toBe(3000);
    expect(boundary_step(list, 3000, 1)).toBeNull();
  });

  it('counts 3 s after the out point as inside', () => {
    expect(range_at([r('a', 0, 10_000)], 12_500)?.key).toBe('a');
    expect(range_at([r('a', 0, 10_000)], 13_500)).toBeNull();
  });
});

describe('suggestions and deleted stretches', () => {
  it('offers detected pulls that do not overlap; touching end to end is still offered', () => {
    const pulls: Pull[] = [
      { id: 'x', source: 'desktop-auto', started_at: at(0), ended_at: at(1000) },
      { id: 'y', source: 'desktop-auto', started_at: at(1500), duration_ms: 1000 },
      { id: 'z', source: 'desktop-auto', started_at: at(5000), ended_at: at(4000) }
    ];
    const list = [r('a', 1000, 1400), r('b', 2000, 3000)];
    expect(upload_suggestions(pulls, list, clock).map((s) => s.key)).toEqual(['s-x']);
    const accepted = accept_suggestion(list, upload_suggestions(pulls, list, clock)[0]);
    expect(accepted[0]).toMatchObject({ startMs: 0, endMs: 1000, source: 'manual', status: null });
    expect(upload_suggestions(pulls, accepted, clock)).toEqual([]);
  });

  it('follows the baseline with its 3 s tails', () => {
    expect(gone_stretches([r('a', 10_000, 20_000), r('b', 22_000, null)], 60_000)).toEqual([
      { startMs: 0, endMs: 10_000 },
      { startMs: 25_000, endMs: 60_000 }
    ]);
  });
});

describe('dirty and save body', () => {
  const base = [r('a', 1000, 2000, { status: 'wipe' })];
  it.each([
    ['a sub-millisecond move', [r('a', 1000.4, 2000, { status: 'wipe' })], false],
    ['a changed status', [r('a', 1000, 2000, { status: 'clear', statusTouched: true })], true],
    ['a status changed and set back', [r('a', 1000, 2000, { status: 'wipe', statusTouched: true })], false],
    ['an opened end', [r('a', 1000, null, { status: 'wipe' })], true],
    ['a new key', [r('new-3', 1000, 2000, { status: 'wipe' })], true]
  ])('%s', (_n, list, dirty) => expect(ranges_dirty(list, base)).toBe(dirty));

  it('sends status only when touched or new; new ranges send null', () => {
    const body = save_pulls_body([r('a', 1000, 2000), r('b', 3000, 4000, { status: 'wipe', statusTouched: true }), r('new-1', 5000, 6000)], '2026-12-15T19:00:00.000Z', clock);
    expect(body).toEqual({
      expected_changed_at: '2026-12-15T19:00:00.000Z',
      ranges: [
        { started_at: at(1000), ended_at: at(2000), id: 'a' },
        { started_at: at(3000), ended_at: at(4000), id: 'b', status: 'wipe' },
        { started_at: at(5000), ended_at: at(6000), status: null }
      ]
    });
    expect(change_status([r('a', 0, 1)], 'a', null)[0]).toMatchObject({ status: null, statusTouched: true });
  });

  it('tones statuses from the game', () => {
    const caps = capabilities_of({ key: 'g', capabilities: { segment_statuses: ['clear', 'wipe', 'reset'], success_statuses: ['clear'] } });
    expect([null, 'clear', 'wipe', 'reset'].map((s) => status_tone(s, caps))).toEqual(['none', 'success', 'wipe', 'neutral']);
  });
});
