import { describe, expect, it } from 'vitest';
import type { Pull, Video } from '../types';
import { build_lanes, clock_text, editor_clock, night_lanes, other_day_reason, play_position, shift_lanes, wait_text, scale_text, bytes_text, length_text } from './lanes';

const T = Date.parse('2026-12-15T20:00:00.000Z');
const at = (ms: number) => new Date(T + ms).toISOString();
const v = (id: string, over: Partial<Video> = {}): Video => ({ id, state: 'ready', origin: 'stream', player_name: id.toUpperCase(), uploader_id: 'u', captured_at: at(0), ...over });

describe('build_lanes', () => {
  it('groups takes under their stream base, skips windows, uploads and orphans', () => {
    const lanes = build_lanes(
      [
        v('b', { captured_at: at(0), duration_ms: 5000 }),
        v('b2', { take_of: 'b', captured_at: at(7000), duration_ms: 5000, origin: null }),
        v('w', { window_of: 'b' }),
        v('up', { origin: 'upload' }),
        v('orphan', { take_of: 'missing' }),
        v('a', { captured_at: at(-2000), clock_skew_ms: 500 })
      ],
      []
    );
    expect(lanes.map((l) => [l.key, l.segments.map((s) => [s.video.id, s.startMs - T])])).toEqual([
      ['a', [['a', -1500]]],
      ['b', [['b', 0], ['b2', 7000]]]
    ]);
    expect(lanes[0].aligned).toBe(true);
    expect(lanes[1].aligned).toBe(false);
  });

  it('makes a locally linked file a lane of its own, uncut, at its capture time', () => {
    const lanes = build_lanes([v('f', { origin: 'file', s3_key: 'local:/r/a.mkv', captured_at: at(4000), fight_id: null })], []);
    expect(lanes).toHaveLength(1);
    expect(lanes[0]).toMatchObject({ key: 'f', cut: false });
    expect(lanes[0].segments[0].startMs).toBe(T + 4000);
  });

  it('places cut pieces from their fight start and drops pieces without one', () => {
    const pulls: Pull[] = [{ id: 'p1', started_at: at(10_000) }];
    const lanes = build_lanes(
      [
        v('c1', { recording_id: 'R', fight_id: 'p1', sync_offset_ms: 200, captured_at: at(0) }),
        v('c2', { recording_id: 'R', take_of: 'c1', captured_at: at(3000) }),
        v('d1', { recording_id: 'S', fight_id: null })
      ],
      pulls
    );
    expect(lanes.map((l) => [l.key, l.cut, l.segments.map((s) => s.startMs - T)])).toEqual([['R', true, [10_200, 13_200]]]);
  });

  it.each([
    [['processing', 'ready'], 'processing', false],
    [['processing', 'processing'], 'processing', true],
    [['failed', 'failed'], 'failed', true],
    [['uploading', 'failed'], 'uploading', false]
  ])('states %j read %s, excluded %s', (states, state, excluded) => {
    const rows = states.map((s, i) => v(`x${i}`, { state: s, take_of: i ? 'x0' : null }));
    expect(build_lanes(rows, [])[0]).toMatchObject({ state, excluded });
  });

  it('orders lanes of the same name by key', () => {
    const lanes = build_lanes([v('z', { player_name: 'Ann' }), v('k', { player_name: 'Ann' })], []);
    expect(lanes.map((l) => l.key)).toEqual(['k', 'z']);
  });
});

describe('editor_clock and play_position', () => {
  it('is a minute without anything, and reaches 3 s past the last pull', () => {
    expect(editor_clock([], [])).toEqual({ zeroMs: 0, lengthMs: 60_000 });
    const lanes = build_lanes([v('a', { captured_at: at(0), duration_ms: 100_000 })], []);
    expect(editor_clock(lanes, [{ id: 'p', started_at: at(-5000), ended_at: at(120_000) }])).toEqual({ zeroMs: T - 5000, lengthMs: 128_000 });
    // A pull with neither end nor length stretches the clock by 3 s only.
    expect(editor_clock([], [{ id: 'p', started_at: at(0) }])).toEqual({ zeroMs: T, lengthMs: 60_000 });
  });

  it('leaves a recording of another day off the night\'s clock and names its day', () => {
    const pulls: Pull[] = [{ id: 'p', started_at: at(0), ended_at: at(83_000) }];
    const lanes = build_lanes(
      [
        v('late', { captured_at: at(2000), duration_ms: 50_000 }),
        // Three hours before the first pull is still this night; seven years before is not.
        v('warmup', { captured_at: at(-3 * 3_600_000), duration_ms: 60_000 }),
        v('old', { captured_at: '2019-06-01T12:00:00.000Z', duration_ms: 50_000 })
      ],
      pulls
    );
    const { own, otherDay } = night_lanes(lanes, pulls);
    expect(own.map((l) => l.key)).toEqual(['late', 'warmup']);
    expect(otherDay.map((l) => l.key)).toEqual(['old']);
    expect(editor_clock(own, pulls)).toEqual({ zeroMs: T - 3 * 3_600_000, lengthMs: 3 * 3_600_000 + 86_000 });
    expect(other_day_reason(otherDay[0], 'night')).toMatch(/^recorded on .*2019, another day than this night$/);
    // Without pulls the session's planned start anchors the night; without either every lane counts.
    expect(night_lanes(lanes, [], at(0)).otherDay.map((l) => l.key)).toEqual(['old']);
    expect(night_lanes(lanes, []).otherDay).toEqual([]);
  });

  it('finds the playing file, the gap and the next take; an unbounded take runs on', () => {
    const lanes = build_lanes([v('b', { duration_ms: 5000 }), v('b2', { take_of: 'b', captured_at: at(7000), duration_ms: null })], []);
    const [lane] = shift_lanes(lanes, editor_clock(lanes, []));
    expect(play_position(lane, 2500)).toMatchObject({ kind: 'playing', fileSec: 2.5, segment: { video: { id: 'b' } } });
    expect(play_position(lane, 5000)).toMatchObject({ kind: 'gap', next: { video: { id: 'b2' } } });
    expect(play_position(lane, 900_000)).toMatchObject({ kind: 'playing', fileSec: 893 });
    expect(play_position(null, 0)).toEqual({ kind: 'gap', next: null });
  });
});

describe('formatters', () => {
  it.each([
    [clock_text(3_599_500), '1:00:00'],
    [clock_text(-5000), '0:00'],
    [clock_text(65_000), '1:05'],
    [length_text(75 * 60_000), '75:00'],
    [wait_text(89 * 60_000 + 40_000), '1h 30m'],
    [wait_text(120 * 60_000), '2h'],
    [wait_text(59_999), 'under a minute'],
    [wait_text(90_000), '2m'],
    [scale_text(60_000, 0), ''],
    [scale_text(60_000, 600), '1 px ≈ 0.10 s'],
    [scale_text(3_600_000, 600), '1 px ≈ 6 s'],
    [bytes_text(999_999_999), '1000 MB'],
    [bytes_text(1_000_000_000), '1.0 GB'],
    [bytes_text(-4), '0 KB']
  ])('%s is %s', (got, want) => expect(got).toBe(want));
});
