/** How one stage player is kept on the shared time: seeks, the end of its file, and a follower's rate. */
import type { PovResolution } from './takes';

// A playhead this far past what the player reads of its file is past the file's end for it.
const BEYOND_END_S = 0.1;
// Every POV shows the shared time to within a frame. While playing, seeks start only past 0.4 s, so
// player and clock do not chase each other; smaller drift of a rolling standby is taken up by its
// rate (the drift bench holds it to a frame). Paused, each player is brought to the playhead's frame.
export const PLAYING_DRIFT_S = 0.4;
const PAUSED_DRIFT_S = 0.02;
const RATE_DEADBAND_S = 0.008;
const RATE_GAIN = 1.5;
const MAX_RATE_CHANGE = 0.15;

/** The shared-timeline moment a player shows at `mediaTimeSec` of its file, when it holds a take. */
export function timelineAt(res: PovResolution, mediaTimeSec: number): number | null {
  if (!res.holdsTake || res.position.kind !== 'take') return null;
  const take = res.position.take;
  return (res.offsetMs + take.startMs) / 1000 + mediaTimeSec - (take.video.window_start_ms ?? 0) / 1000;
}

/**
 * Seeks a player to the moment it should show, once it is further off than playing (or paused)
 * allows. A file whose header says less than the take holds ends early for its player: a seek past
 * that end is held at the end (the player would clamp it and be asked again). Returns where the file
 * ends when the moment lies past it, else null.
 */
export function seekPlayer(el: HTMLVideoElement, res: PovResolution, playing: boolean): number | null {
  const want = res.mediaTimeSec;
  const end = el.readyState >= 1 && Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null;
  const beyond = !res.liveUrl && want !== null && end !== null && want > end + BEYOND_END_S ? end : null;
  if (res.media && res.hasSource && want !== null && el.readyState >= 1) {
    const limit = playing ? PLAYING_DRIFT_S : PAUSED_DRIFT_S;
    const target = beyond ?? want;
    if (Math.abs(el.currentTime - target) > limit) {
      try {
        el.currentTime = target;
      } catch {
        // The next check retries.
      }
    }
  }
  return beyond;
}

/**
 * Whether a playing presenting player's time may move the shared clock, `lead` seconds ahead of it.
 * The clock moves only with that player's time updates, so after Play (or a seek) the player runs
 * ahead of it for as long as its first update takes, a second or more while the media pipeline starts:
 * a lead up to the time the clock has stood is the player playing. A player behind the clock, or
 * further ahead than that, still shows a moment from before a seek.
 */
export function drivesClock(lead: number, stoodSec: number, rate: number): boolean {
  return lead >= -PLAYING_DRIFT_S && lead <= PLAYING_DRIFT_S + Math.max(0, stoodSec) * Math.max(1, rate);
}

/** The rate that takes up a rolling standby's drift (its time less the presenting player's). */
export function followRate(drift: number): number {
  return Math.abs(drift) > RATE_DEADBAND_S ? Math.max(1 - MAX_RATE_CHANGE, Math.min(1 + MAX_RATE_CHANGE, 1 - drift * RATE_GAIN)) : 1;
}
