import { describe, expect, it } from 'vitest';
import type { Video } from '../types';
import {
  chooseMediaTake,
  clampOffset,
  emptyPool,
  mmss,
  offsetText,
  placeLocalTakes,
  planTakes,
  playbackUrl,
  poolPresent,
  poolSizeFrom,
  poolWarm,
  positionAt,
  povOffsetText,
  reviewDuration,
  takeSegments
} from './takes';
import { povs_of_pull } from '$lib/local-mode/povs';

const T0 = Date.parse('2026-03-14T20:00:00.000Z');
const at = (ms: number) => new Date(T0 + ms).toISOString();
const take = (id: string, over: Partial<Video> = {}): Video => ({ id, state: 'ready', captured_at: at(0), take_index: 0, ...over });

describe('placing takes', () => {
  // Lead 0–10 s, take 2 from 8 s (overlaps), take 3 from 30 s with no length, take 4 with no time.
  const takes = [
    take('lead', { duration_ms: 10_000 }),
    take('t2', { take_of: 'lead', take_index: 1, captured_at: at(8_000), duration_ms: 5_000 }),
    take('t3', { take_of: 'lead', take_index: 2, captured_at: at(30_000) }),
    take('t4', { take_of: 'lead', take_index: 3, captured_at: null })
  ];
  const plan = planTakes(takes);

  it('places by capture time, leaves a take without one unplaced, and ends an open take at infinity', () => {
    expect(plan.placed.map((p) => [p.video.id, p.startMs, p.endMs])).toEqual([
      ['lead', 0, 10_000],
      ['t2', 8_000, 13_000],
      ['t3', 30_000, Infinity]
    ]);
    expect(plan.unplaced.map((v) => v.id)).toEqual(['t4']);
    expect(plan.reachMs).toBe(30_000);
  });

  it.each([
    [9_000, 'take t2 1'],
    [5_000, 'take lead 5'],
    [20_000, 'gap t2 t3'],
    [40_000, 'take t3 10']
  ])('at %i ms: %s', (t, expected) => {
    const p = positionAt(plan, t);
    const text = p.kind === 'take' ? `take ${p.take.video.id} ${p.currentTimeSec}` : p.kind === 'gap' ? `gap ${p.previous?.video.id} ${p.next?.video.id}` : 'unplaced';
    expect(text).toBe(expected);
  });

  it('an open take ends where the next later take starts; the timeline cuts takes to its span', () => {
    const open = planTakes([take('a'), take('b', { take_of: 'a', take_index: 1, captured_at: at(4_000), duration_ms: 2_000 })]);
    expect(open.placed.map((p) => p.endMs)).toEqual([4_000, 6_000]);
    expect(takeSegments(open, -1_000, 4)).toEqual([
      { videoId: 'a', index: 0, startSec: 0, endSec: 3, open: true },
      { videoId: 'b', index: 1, startSec: 3, endSec: 4, open: false }
    ]);
  });

  it('loads the nearest playable take when the one at the playhead is not, live ones included', () => {
    const mixed = planTakes([
      take('a', { duration_ms: 5_000, state: 'failed' }),
      take('b', { take_of: 'a', take_index: 1, captured_at: at(6_000), state: 'uploading', playable_until_ms: 2_000 }),
      take('c', { take_of: 'a', take_index: 2, captured_at: at(9_000), state: 'uploading' })
    ]);
    expect(chooseMediaTake(positionAt(mixed, 1_000), mixed)?.id).toBe('b');
    // c has no playable length, so it is not placed by length: b runs to where c starts.
    expect(chooseMediaTake(positionAt(mixed, 9_500), mixed)?.id).toBe('b');
  });

  it('takes the duration from the segment, else the furthest POV, else 300 s', () => {
    expect(reviewDuration({ id: 'p', duration_ms: 42_000 }, [])).toBe(42);
    expect(reviewDuration({ id: 'p' }, [take('a', { duration_ms: 10_000 })], { a: 1_500 })).toBe(11.5);
    expect(reviewDuration(null, [])).toBe(300);
    // A recording of another day stretches no stage: only the night's own POV counts, else 300 s.
    const old = take('old', { duration_ms: 10_000, captured_at: '2019-06-01T12:00:00.000Z' });
    expect(reviewDuration({ id: 'p' }, [take('a', { duration_ms: 10_000 }), old], { a: 1_500, old: -236_900_952_046 })).toBe(11.5);
    expect(reviewDuration({ id: 'p' }, [old], { old: 236_900_952_046 })).toBe(300);
  });
});

describe('local placement', () => {
  it('places a recording that started before the segment with the difference as its offset', () => {
    const pull = { id: 'p', started_at: '2026-03-14T20:10:00.000Z' };
    const v = take('v', { captured_at: '2026-03-14T20:00:00.000Z', duration_ms: 30 * 60_000 });
    expect(placeLocalTakes(pull, [v]).map((p) => p.offsetMs)).toEqual([-600_000]);
  });

  // One rule for the review stage and the local adapter: the pull's start P inside C ≤ P ≤ C + duration.
  const P = 60_000;
  it.each([
    ['began exactly at the pull start (C = P)', at(P), 10_000, {}, [0]],
    ['began a millisecond after a pull that runs on (C = P + 1)', at(P + 1), 10_000, {}, [1]],
    ['ends exactly at the pull start (C + duration = P)', at(0), P, {}, [-P]],
    ['ended a millisecond before it (C + duration = P − 1)', at(0), P - 1, {}, []],
    ['has no length, so its window never ends', at(-9e9), null, {}, [-9e9 - P]],
    ['has a length of 0 and began at the pull start', at(P), 0, {}, [0]],
    ['began 10 s into a 60 s segment (started late)', at(P + 10_000), 5_000, { duration_ms: 60_000, ended_at: at(P + 60_000) }, [10_000]],
    ['began 2 s after a segment known only by its length', at(P + 2_000), 60_000, { duration_ms: 10_000 }, [2_000]],
    ['began exactly at the segment end', at(P + 60_000), 5_000, { ended_at: at(P + 60_000) }, [60_000]],
    ['began a millisecond after the segment ended', at(P + 60_001), 5_000, { ended_at: at(P + 60_000) }, []],
    ['began a millisecond after a segment known only by its length', at(P + 10_001), 5_000, { duration_ms: 10_000 }, []]
  ])('a recording that %s', (_, captured, duration, span, offsets) => {
    const pull = { id: 'p', started_at: at(P), ...span };
    const video = take('v', { captured_at: captured, duration_ms: duration });
    expect(placeLocalTakes(pull, [video]).map((p) => p.offsetMs)).toEqual(offsets);
    expect(povs_of_pull(pull, [video]).map((p) => p.offsetMs)).toEqual(offsets);
  });
});

describe('warm pool', () => {
  it.each([
    [null, 3],
    ['1', 1],
    ['20', 8],
    ['0', 3],
    ['4abc', 4],
    ['x', 3]
  ])('?pool=%s keeps %i', (value, size) => expect(poolSizeFrom(value)).toBe(size));

  it('evicts the least recently touched slot but never the spared one', () => {
    let pool = poolPresent(emptyPool(), 'a', 2, null);
    pool = poolWarm(pool, 'b', 2, 'a');
    pool = poolWarm(pool, 'c', 2, 'a');
    expect(pool.slots.map((s) => s.povKey)).toEqual(['a', 'c']);
    // Size 1 with its only slot spared: nothing can go, nothing is added.
    expect(poolWarm(poolPresent(emptyPool(), 'a', 1, null), 'b', 1, 'a').slots.map((s) => s.povKey)).toEqual(['a']);
  });
});

describe('texts and limits', () => {
  it.each([
    [0, '0:00'],
    [-3, '0:00'],
    [59.99, '0:59'],
    [3599, '59:59'],
    [4503, '1:15:03'],
    [236_900_952, '65805:49:12'],
    [NaN, '0:00']
  ])('mmss(%s) = %s', (s, text) => expect(mmss(s)).toBe(text));

  it('formats offsets with a true minus and grouped digits, and clamps to a day', () => {
    expect([1250, -2000, 0, 59_999, 60_000, -252_250, 3_852_046, 86_399_999].map(offsetText)).toEqual([
      '+1 250 ms',
      '\u22122 000 ms',
      '0 ms',
      '+59 999 ms',
      '+1:00.000',
      '\u22124:12.250',
      '+1:04:12.046',
      '+23:59:59.999'
    ]);
    // A day or more apart: another day's recording, said in words.
    expect([86_400_000, -236_900_952_046].map(offsetText)).toEqual(['another day · 1 day later', 'another day · 2 741 days earlier']);
    expect(clampOffset(86_400_000 + 1000)).toBe(86_400_000);
  });

  it('names the day of a POV recorded a day or more from the segment, on its chip', () => {
    const old = take('old', { captured_at: '2019-06-01T12:00:00.000Z' });
    for (const ms of [-236_900_952_046, 86_400_000]) {
      const text = povOffsetText(ms, old);
      expect(text).toMatch(/^another day · /);
      expect(text).toContain('2019');
      expect(text).not.toMatch(/ms|days/);
    }
    // Within a day it is the offset; without a recording time the count of days says it.
    expect(povOffsetText(-252_250, old)).toBe('\u22124:12.250');
    expect(povOffsetText(-236_900_952_046, take('x', { captured_at: null }))).toBe('another day · 2 741 days earlier');
  });

  it.each([
    [{ playback_url: 'HTTPS://cdn.example/x.mp4' }, 'HTTPS://cdn.example/x.mp4'],
    [{ playback_url: '/media/x.mp4' }, 'http://svc/media/x.mp4'],
    [{ s3_key: '/storage/a/b.mp4' }, 'http://svc/storage/a/b.mp4'],
    [{ s3_key: 'a/b.mp4' }, 'http://svc/storage/a/b.mp4'],
    [{}, null]
  ])('playbackUrl(%j)', (fields, url) => expect(playbackUrl({ id: 'v', ...fields }, 'http://svc/')).toBe(url));
});
