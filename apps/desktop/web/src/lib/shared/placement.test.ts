import { describe, expect, it } from 'vitest';
import { groupTakes, placeRecording, placementText, sessionClosed, usableLength, capturedAtDiff, placementTime } from './placement';

describe('placement', () => {
  const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);
  const start = '2026-12-15T18:00:00.000Z';
  const clock = (t: string) => t.slice(11, 19);

  it.each([
    [0, null], [-5, null], [25 * 3_600_000, null], [Infinity, null], [NaN, null], [0.4, null], [1.6, 2], [86_400_000, 86_400_000]
  ])('usable length of %d is %s', (ms, out) => expect(usableLength(ms)).toBe(out));

  it.each([
    ['recorder start with a checked clock',
      { recorderStartIso: start, durationMs: 90 * 60_000, clockOffsetMs: -12, clockRttMs: 120, nowMs: NOW, modifiedAtMs: NOW - 1000 },
      { capturedAt: start, durationMs: 5_400_000, basis: 'recorder-checked', clockErrorMs: 60, savedAt: '2026-12-15T19:59:59.000Z' },
      "Recorded from 18:00:00, by the recorder's own clock checked against the server's (±0.1 s), 1h 30m 0s long."],
    ['recorder start, checked clock, no round trip or length',
      { recorderStartIso: start, clockOffsetMs: 0, clockRttMs: -1 },
      { basis: 'recorder-checked', clockErrorMs: null, durationMs: null },
      "Recorded from 18:00:00, by the recorder's own clock checked against the server's."],
    ['recorder start without a clock check',
      { recorderStartIso: start, durationMs: 61_000 },
      { basis: 'recorder', clockErrorMs: null },
      "Recorded from 18:00:00, by the recorder's own clock, 1m 1s long."],
    ['saved time less length',
      { modifiedAtMs: NOW - 60_000, durationMs: 600_000, nowMs: NOW },
      { basis: 'saved-less-length', capturedAt: '2026-12-15T19:49:00.000Z', savedAt: '2026-12-15T19:59:00.000Z', durationMs: 600_000 },
      'Recorded from 19:49:00: saved at 19:59:00, 10m 0s long.'],
    ['a length of 25 hours falls to the saved time',
      { modifiedAtMs: NOW - 60_000, durationMs: 25 * 3_600_000, nowMs: NOW },
      { basis: 'saved', capturedAt: '2026-12-15T19:59:00.000Z', durationMs: null },
      "Couldn't read how long this video is, so it is placed by when it was saved (19:59:00), which is when it ended. Choose its night above if that lands it in the wrong one."],
    ['a modification time in the future is pulled back to now',
      { modifiedAtMs: NOW + 3_600_000, nowMs: NOW },
      { basis: 'saved', capturedAt: '2026-12-15T20:00:00.000Z', savedAt: '2026-12-15T20:00:00.000Z' }, null],
    ['saved time minus length not positive',
      { modifiedAtMs: 1000, durationMs: 5000 },
      { basis: 'saved', capturedAt: '1970-01-01T00:00:01.000Z' }, null],
    ['an unreadable start and nothing else',
      { recorderStartIso: 'yesterday', modifiedAtMs: 0 },
      { basis: 'none', capturedAt: null, savedAt: null },
      'This file carries no time to place it by. Choose its night above.']
  ])('%s', (_what, inputs, expected, sentence) => {
    const p = placeRecording(inputs);
    expect(p).toMatchObject(expected);
    if (sentence) expect(placementText(p, 'night', clock)).toBe(sentence);
  });

  it('times show the day only when it is not today', () => {
    const noon = new Date(2026, 11, 15, 12, 5, 9).getTime();
    expect(placementTime(new Date(2026, 11, 15, 8, 1, 2).toISOString(), noon)).toBe('08:01:02');
    expect(placementTime(new Date(2026, 11, 14, 23, 0, 0).toISOString(), noon)).toMatch(/14.*, 23:00:00$/);
  });

  it('three uploads of one POV form one group with takes in index order', () => {
    const videos = [
      { id: 'lead', take_index: 0 },
      { id: 'other' },
      { id: 't2', take_of: 'lead', take_index: 2 },
      { id: 't1', take_of: 'lead', take_index: 1 },
      { id: 'orphan', take_of: 'gone', take_index: 3 }
    ];
    const groups = groupTakes(videos);
    expect(groups.map((g) => [g.id, g.lead?.id ?? null, g.takes.map((t) => t.id)])).toEqual([
      ['lead', 'lead', ['lead', 't1', 't2']],
      ['other', 'other', ['other']],
      ['gone', null, ['orphan']]
    ]);
  });

  it('captured-at difference', () => {
    expect(capturedAtDiff({ id: 'a', captured_at: '2026-01-01T00:00:02Z' }, { id: 'b', captured_at: '2026-01-01T00:00:00Z' })).toBe(2000);
    expect(capturedAtDiff({ id: 'a' }, { id: 'b', captured_at: '2026-01-01T00:00:00Z' })).toBeNull();
    expect(capturedAtDiff({ id: 'a', captured_at: 'x' }, { id: 'b', captured_at: '2026-01-01T00:00:00Z' })).toBeNull();
  });

  it.each([
    [{ ended_at: null }, false],
    [{ ended_at: new Date(NOW - 60_000).toISOString(), ended_at_source: 'manual' }, true],
    [{ ended_at: new Date(NOW - 5 * 3_600_000).toISOString(), ended_at_source: 'auto' }, false],
    [{ ended_at: new Date(NOW - 7 * 3_600_000).toISOString(), ended_at_source: 'auto' }, true],
    [{ ended_at: 'garbage' }, false]
  ])('session closed %j → %s', (s, closed) => expect(sessionClosed(s, NOW)).toBe(closed));
});
