/** What the review stage says in place of, or over, a POV's picture. */
import { isAnotherDay, mmss, offsetText, recordedDayText, stateWord, type PlacedTake, type PovDescriptor, type PovResolution } from './takes';

export const LOAD_ERROR_TEXT = 'This video could not be loaded. Try an MP4/WebM/MOV file if the linked file is an MKV.';
export const NO_MSE_TEXT = 'Live playback needs Media Source Extensions, which this browser does not have.';
export const beyondEndText = (end: number) =>
  `The player reads this file as ${mmss(end)} long, so it cannot show this moment. Its header was written before Lorvek recorded lengths.`;

/** The message of a failed `play()`, or the load failure's text when it has none. */
export const playFailureText = (err: unknown): string => (err instanceof Error && err.message ? err.message : LOAD_ERROR_TEXT);

/** "take 2" for a POV recorded in several takes, "the recording" for one. */
export function takeName(pov: PovDescriptor, t: PlacedTake, cap: boolean): string {
  const n = pov.takes.length > 1 ? `take ${t.index + 1}` : 'the recording';
  return cap ? n.charAt(0).toUpperCase() + n.slice(1) : n;
}

export const firstWord = (s: string) => s.split(/\s+/)[0] ?? s;

const boundary = (res: PovResolution, ms: number) => mmss((res.offsetMs + ms) / 1000);

export interface GapNotice {
  title: string;
  body: string;
  /** The next take of the POV: where it starts on the shared timeline, and its name. */
  jump: { at: number; name: string } | null;
}

/** What the stage says while the shown POV was not recording at the playhead (null: it was). A jump
 * is offered only to a take that starts within the stage's `durationSec`. */
export function gapNotice(shown: PovDescriptor | null, res: PovResolution | null, durationSec = Infinity): GapNotice | null {
  if (!shown || !res || res.position.kind !== 'gap') return null;
  const { previous, next } = res.position;
  const L = shown.label;
  if (isAnotherDay(res.offsetMs)) {
    // Its times here would read as thousands of hours: the day it was recorded says what happened.
    const lead = res.plan.lead ?? res.plan.takes[0];
    const day = recordedDayText(lead?.captured_at);
    return {
      title: `${L} was recording on another day`,
      body: day ? `${takeName(shown, (next ?? previous)!, true)} is from ${day}.` : `It began ${offsetText(res.offsetMs).replace('another day · ', '')}.`,
      jump: null
    };
  }
  const at = next ? Math.max(0, (res.offsetMs + next.startMs) / 1000) : null;
  const jump = next && at !== null && at < durationSec ? { at, name: takeName(shown, next, false) } : null;
  if (previous && next) {
    return {
      title: `${L} was not recording here`,
      body: `${takeName(shown, previous, true)} ended at ${boundary(res, previous.endMs)}; ${takeName(shown, next, false)} starts at ${boundary(res, next.startMs)}.`,
      jump
    };
  }
  if (next) return { title: `${L} was not recording yet`, body: `${takeName(shown, next, true)} starts at ${boundary(res, next.startMs)}.`, jump };
  return {
    title: `${L} had stopped recording`,
    body: previous ? `${takeName(shown, previous, true)} ended at ${boundary(res, previous.endMs)}.` : '',
    jump: null
  };
}

/** The stage's text where no picture shows: the POV and the state of what it holds at the playhead
 * (the stage draws its tag mark before it). */
export function placeholderText(shown: PovDescriptor | null, res: PovResolution | null): string {
  if (!shown) return 'No POV selected · no POV selected';
  let status: string;
  const pos = res?.position;
  if (pos?.kind === 'take') status = shown.takes.length > 1 ? `take ${pos.take.index + 1} ${stateWord(pos.take.video.state)}` : stateWord(pos.take.video.state);
  else if (pos?.kind === 'unplaced') status = 'no recording time to place it by';
  else status = stateWord(shown.state);
  return `${shown.label} · ${status}`;
}
