import { describe, expect, it } from 'vitest';
import type { Pull } from '../types';
import { historyHead, historyProgress, historyRows, initialStatus, offeredStatuses, parseLength, segmentDraft, statusLook, tagBody, withArticle } from './rules';

const pull = (over: Partial<Pull> = {}): Pull => ({ id: 'p', sort_order: 0, ...over });

describe('segment statuses and tags', () => {
  it('offers the game’s statuses, or the fallback three, and starts on the stored or first one', () => {
    expect(offeredStatuses(['win', 'loss']).map((k) => statusLook(k).label)).toEqual(['Win', 'Loss']);
    expect(offeredStatuses([])).toEqual(['success', 'failure', 'incomplete']);
    expect(initialStatus(pull(), ['win', 'loss'])).toBe('win');
    expect(initialStatus(pull({ status: 'loss' }), ['win', 'loss'])).toBe('loss');
    expect(initialStatus(null, [])).toBe('wipe');
    expect(statusLook('boss_down-early')).toEqual({ label: 'Boss Down Early', tone: 'soft' });
    expect(statusLook('mid_pull_restart')).toEqual({ label: 'Mid-pull restart', tone: 'accent' });
  });

  it.each([
    ['a typed note is sent as typed', ' late tank swap ', { status: 'wipe', note: ' late tank swap ' }],
    ['a stored note cleared to blanks sends no note field', '   ', { status: 'wipe' }],
    ['a stored note emptied sends no note field', '', { status: 'wipe' }]
  ])('%s', (_n, typed, body) => {
    expect(tagBody('wipe', typed)).toEqual(body);
  });
});

describe('history rows', () => {
  it('fades the oldest rows only past eight', () => {
    const nine = Array.from({ length: 9 }, (_, i) => pull({ id: `p${i + 1}`, sort_order: i }));
    expect(historyRows(nine).map((r) => [r.pull.id, r.opacity])).toEqual([
      ['p9', 1], ['p8', 1], ['p7', 1], ['p6', 1], ['p5', 0.75], ['p4', 0.75], ['p3', 0.75], ['p2', 0.55], ['p1', 0.55]
    ]);
    expect(historyRows(nine.slice(0, 8)).every((r) => r.opacity === 1)).toBe(true);
  });

  it.each([
    [{ status: 'clear', boss_hp_remaining_pct: 40 }, 100],
    [{ boss_hp_remaining_pct: null }, 0],
    [{ boss_hp_remaining_pct: 30 }, 70],
    [{ boss_hp_remaining_pct: 120 }, 0],
    [{ boss_hp_remaining_pct: -5 }, 100]
  ])('progress of %o is %d %', (over, pct) => {
    expect(historyProgress(pull(over))).toBe(pct);
  });

  it('heads with the count and clears', () => {
    expect(historyHead([pull({ status: 'clear' })], 'pull', 'pulls')).toBe('1 PULL · 1 CLEAR');
    expect(historyHead([pull(), pull({ status: 'wipe' })], 'pull', 'pulls')).toBe('2 PULLS');
  });
});

describe('hand-made segments', () => {
  it.each([
    ['', null, null],
    ['90', 90_000, null],
    ['1:30', 90_000, null],
    ['1:02:03', 3_723_000, null],
    ['1.5', 1_500, null],
    ['1:75', null, 'Use m:ss, h:mm:ss or seconds'],
    ['abc', null, 'Use m:ss, h:mm:ss or seconds'],
    ['0', null, 'A length has to be more than zero'],
    ['0:00', null, 'A length has to be more than zero'],
    ['25:00:00', null, 'That is longer than a day'],
    ['24:00:00', 86_400_000, null]
  ])('length %j', (text, ms, error) => {
    expect(parseLength(text)).toEqual({ ms, error });
  });

  it('drafts from the take under the playhead, else the segment start, else now', () => {
    const take = { captured_at: '2026-05-01T20:00:00.000Z', duration_ms: 600_000 };
    expect(segmentDraft(pull(), take, -10_000, 30, 0)).toEqual({ startIso: '2026-05-01T20:00:40.000Z', lengthMs: 560_000 });
    // What is left of the take must lie between a second and a day to count as the length.
    expect(segmentDraft(pull(), { ...take, duration_ms: 40_500 }, -10_000, 30, 0).lengthMs).toBeNull();
    expect(segmentDraft(pull({ started_at: '2026-05-01T19:00:00.000Z' }), null, 0, 12.5, 0)).toEqual({ startIso: '2026-05-01T19:00:12.500Z', lengthMs: null });
    expect(segmentDraft(pull(), { captured_at: 'nonsense' }, 0, 1, Date.parse('2026-05-02T00:00:00Z'))).toEqual({
      startIso: '2026-05-02T00:00:00.000Z',
      lengthMs: null
    });
  });

  it('uses "an" before a vowel', () => {
    expect(withArticle('encounter')).toBe('an encounter');
    expect(withArticle('Round')).toBe('a Round');
  });
});
