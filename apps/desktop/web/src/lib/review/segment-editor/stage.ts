/** The stage's frame step, apart from the element so that it can be measured and tested. */
import type { LaneSegment, PlayPosition } from './lanes';

export interface FrameInput {
  position: PlayPosition;
  visible: boolean;
  video: { paused: boolean; readyState: number; currentTime: number } | null;
  playheadMs: number;
  elapsedMs: number;
  lengthMs: number;
}

/** The playhead after one animation frame, and whether playback reached the end. */
export function next_playhead(f: FrameInput): { playheadMs: number; ended: boolean } {
  let next: number;
  const v = f.video;
  if (f.position.kind === 'playing' && f.visible && v && !v.paused && v.readyState >= 2) {
    next = (f.position.segment as LaneSegment).startMs + v.currentTime * 1000;
  } else next = f.playheadMs + f.elapsedMs;
  if (next >= f.lengthMs) return { playheadMs: f.lengthMs, ended: true };
  return { playheadMs: next, ended: false };
}

/** A seek is due only for moves the stage did not make itself, and only when the file is off by more than 0.35 s. */
export function needs_seek(playheadMs: number, ownPlayheadMs: number, currentTime: number, fileSec: number): boolean {
  return Math.abs(playheadMs - ownPlayheadMs) > 1 && Math.abs(currentTime - fileSec) > 0.35;
}
