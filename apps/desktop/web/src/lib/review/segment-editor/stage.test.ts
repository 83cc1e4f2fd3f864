import { describe, expect, it } from 'vitest';
import type { LaneSegment, PlayPosition } from './lanes';
import { needs_seek, next_playhead } from './stage';

const seg: LaneSegment = { video: { id: 'v' }, startMs: 3000, lengthMs: 8000 };
const playingAt = (fileSec: number): PlayPosition => ({ kind: 'playing', segment: seg, fileSec });
const ready = (currentTime: number) => ({ paused: false, readyState: 4, currentTime });

describe('stage frame step', () => {
  it.each([
    ['the playing file drives the clock', playingAt(1), true, ready(1.5), 4000, 4500, false],
    ['a gap advances by the wall clock', { kind: 'gap', next: seg } as PlayPosition, false, null, 1000, 1016, false],
    ['a file without current data falls back to the wall clock', playingAt(0), true, { paused: false, readyState: 1, currentTime: 0 }, 3000, 3016, false],
    ['a paused file falls back to the wall clock', playingAt(0), true, { paused: true, readyState: 4, currentTime: 0 }, 3000, 3016, false],
    ['the end stops exactly at the length', { kind: 'gap', next: null } as PlayPosition, false, null, 59_990, 60_000, true]
  ])('%s', (_n, position, visible, video, playheadMs, want, ended) => {
    expect(next_playhead({ position, visible, video, playheadMs, elapsedMs: 16, lengthMs: 60_000 })).toEqual({ playheadMs: want, ended });
  });

  it('seeks for outside moves only, and only when the file is off by more than 0.35 s', () => {
    expect(needs_seek(5000, 5000, 0, 2)).toBe(false); // its own tick
    expect(needs_seek(9000, 5000, 2, 6)).toBe(true); // a click elsewhere
    expect(needs_seek(5300, 5000, 2, 2.3)).toBe(false); // close enough already
  });
});
