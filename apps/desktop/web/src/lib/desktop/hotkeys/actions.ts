/**
 * What one hotkey press means: its action, the decision for the current recording, group, game and
 * session, the outcome records, and the texts the user sees for them. Pure.
 */
import type { Game, GameVocabulary } from '$lib/shared/vocabulary';
import { capabilities_of, capitalise, keyLabel, vocabulary_of } from '$lib/shared/vocabulary';

export const ACTION_PREFIX = 'lorvek.';
const KEY = /^[a-z0-9_]{1,64}$/;

export type Action =
  | { kind: 'save-buffer' }
  | { kind: 'stop' }
  | { kind: 'segment-start' }
  | { kind: 'segment-end'; status: string | null }
  | { kind: 'marker'; type: string };

/** The action an identifier names, or null when it names none. */
export function parseAction(id: unknown): Action | null {
  if (typeof id !== 'string' || id.length > 128 || !id.startsWith(ACTION_PREFIX)) return null;
  const rest = id.slice(ACTION_PREFIX.length);
  if (rest === 'save-buffer') return { kind: 'save-buffer' };
  if (rest === 'stop') return { kind: 'stop' };
  if (rest === 'segment.start') return { kind: 'segment-start' };
  if (rest === 'segment.end') return { kind: 'segment-end', status: null };
  if (rest.startsWith('segment.end.')) {
    const key = rest.slice('segment.end.'.length);
    return KEY.test(key) ? { kind: 'segment-end', status: key } : null;
  }
  if (rest.startsWith('marker.')) {
    const key = rest.slice('marker.'.length);
    return KEY.test(key) ? { kind: 'marker', type: key } : null;
  }
  return null;
}

export function actionId(a: Action): string {
  switch (a.kind) {
    case 'save-buffer':
      return 'lorvek.save-buffer';
    case 'stop':
      return 'lorvek.stop';
    case 'segment-start':
      return 'lorvek.segment.start';
    case 'segment-end':
      return a.status ? `lorvek.segment.end.${a.status}` : 'lorvek.segment.end';
    case 'marker':
      return `lorvek.marker.${a.type}`;
  }
}

/** How long after its press a queued call may still be sent. */
export const MARKER_AGE_LIMIT_MS = 86_400_000;
export const CALL_AGE_LIMIT_MS = 600_000;

export function ageLimitMs(action: Action | null): number {
  return action?.kind === 'marker' ? MARKER_AGE_LIMIT_MS : CALL_AGE_LIMIT_MS;
}

// The label of a marker type or segment status key (local mode names its markers with it too).
export { keyLabel };

/** "an" before a vowel or a spoken-vowel capital (an FC, an MT), else "a". */
export function withArticle(noun: string): string {
  const vowel = /^[aeiou]/i.test(noun) || /^[FHLMNRSX][A-Z]/.test(noun);
  return `${vowel ? 'an' : 'a'} ${noun}`;
}

/** The name of a game's detector, or null for a game without one. */
export function detectorName(game: Game | null): string | null {
  const sources = capabilities_of(game).event_sources;
  if (sources.includes('logfile') || sources.includes('websocket')) return 'ACT';
  if (sources.includes('gsi')) return 'Game State Integration';
  return null;
}

export type Outcome = { action: string; label: string } & (
  | { kind: 'sent'; tone: string; atSecs: number | null; late: boolean }
  | { kind: 'saved' }
  | { kind: 'stopped' }
  | { kind: 'queued'; waiting: number }
  | { kind: 'refused'; message: string }
  | { kind: 'inert'; detector: string; nounPlural: string }
  | { kind: 'caller-started'; noun: string; index: number | null; late: boolean }
  | { kind: 'caller-ended'; noun: string; index: number | null; status: string | null; late: boolean }
  | { kind: 'same'; noun: string; index: number | null; who: string | null; verb: 'started' | 'ended' }
);

/** The label every outcome of an action carries. */
export function pressLabel(action: Action | null, vocabulary: GameVocabulary): string {
  if (!action) return 'Key';
  switch (action.kind) {
    case 'save-buffer':
      return 'Save buffer';
    case 'stop':
      return 'Stop';
    case 'marker':
      return keyLabel(action.type);
    case 'segment-start':
      return `${capitalise(vocabulary.segment)} start`;
    case 'segment-end':
      return action.status ? `End ${vocabulary.segment} · ${keyLabel(action.status)}` : `End ${vocabulary.segment}`;
  }
}

export interface PressContext {
  recording: boolean;
  /** The group's game, when known. */
  game: Game | null;
  session: string | null;
  canCallSegments: boolean;
  /** For segment keys: whether a detector answers as receiving. */
  detectorLive: boolean;
}

export type Decision =
  | { kind: 'refused'; message: string }
  | { kind: 'inert'; detector: string }
  | { kind: 'save' }
  | { kind: 'stop' }
  | { kind: 'live'; action: Action; session: string };

/** What a press does (first rule that matches wins). */
export function decidePress(action: Action | null, ctx: PressContext): Decision {
  if (!action) return { kind: 'refused', message: 'not a Lorvek action' };
  const v = vocabulary_of(ctx.game);
  const caps = capabilities_of(ctx.game);
  const gameName = ctx.game?.display_name || ctx.game?.key || 'this game';
  if ((action.kind === 'save-buffer' || action.kind === 'stop') && !ctx.recording) return { kind: 'refused', message: 'nothing is recording' };
  if (action.kind === 'save-buffer') return { kind: 'save' };
  if (action.kind === 'stop') return { kind: 'stop' };
  if (action.kind === 'marker') {
    if (ctx.game && !caps.marker_types.includes(action.type)) return { kind: 'refused', message: `not a marker type in ${gameName}` };
    if (!ctx.session) return { kind: 'refused', message: `no ${v.session} to mark yet — start recording` };
    return { kind: 'live', action, session: ctx.session };
  }
  if (!ctx.canCallSegments) return { kind: 'refused', message: `only ${withArticle(v.caller)} calls ${v.segment_plural}` };
  if (ctx.detectorLive) return { kind: 'inert', detector: detectorName(ctx.game) ?? 'A detector' };
  if (action.kind === 'segment-end' && action.status && ctx.game && !caps.segment_statuses.includes(action.status))
    return { kind: 'refused', message: `not a status in ${gameName}` };
  if (!ctx.session) return { kind: 'refused', message: `no ${v.session} yet — start recording` };
  return { kind: 'live', action, session: ctx.session };
}

/** A service error message cut to its first sentence, at most 48 characters. */
export function shortMessage(message: unknown): string {
  let text = typeof message === 'string' ? message : '';
  const end = /[.;:!?](?=\s)| — |\r|\n/.exec(text);
  if (end) text = text.slice(0, end.index + (/[.;:!?]/.test(end[0]) ? 1 : 0));
  text = text.replace(/[.;:]$/, '').trim();
  if (text.length > 48) text = `${text.slice(0, 47).trimEnd()}…`;
  return text || 'refused';
}

/** m:ss, or h:mm:ss from one hour. */
export function positionText(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

const indexText = (i: number | null) => (i === null ? '' : String(i).padStart(2, '0'));

export interface ToastText {
  tone: 'success' | 'info' | 'error';
  title: string;
  body: string | null;
}

/** The toast for an outcome when the overlay does not show it. */
export function outcomeToast(o: Outcome, vocabulary: GameVocabulary): ToastText {
  const lateBody = (late: boolean) => (late ? 'Sent late — it was queued while offline' : null);
  switch (o.kind) {
    case 'sent':
      return {
        tone: 'success',
        title: `${o.label} marked${o.late ? ' — sent late' : ''}`,
        body: o.atSecs === null ? null : `${positionText(o.atSecs)} into the recording`
      };
    case 'saved':
      return { tone: 'success', title: 'Buffer saved', body: null };
    case 'stopped':
      return { tone: 'info', title: 'Recording stopped', body: null };
    case 'queued':
      return { tone: 'info', title: `${o.label} · queued`, body: `Offline · sends when you are back · ${o.waiting} waiting` };
    case 'refused':
      return { tone: 'error', title: `${o.label} refused`, body: o.message };
    case 'caller-started':
      return { tone: 'success', title: `${capitalise(o.noun)} ${indexText(o.index)} started`, body: lateBody(o.late) };
    case 'caller-ended':
      return {
        tone: 'success',
        title: `${capitalise(o.noun)} ${indexText(o.index)} ended${o.status ? ` · ${keyLabel(o.status)}` : ''}`,
        body: lateBody(o.late)
      };
    case 'same':
      return {
        tone: 'info',
        title: `Same ${o.noun}${o.index === null ? '' : ` ${indexText(o.index)}`}`,
        body: o.who ? `${o.who} called it` : `Already ${o.verb}`
      };
    case 'inert':
      return { tone: 'info', title: 'Key does nothing', body: `${o.detector} is live — ${o.nounPlural || vocabulary.segment_plural} are cut automatically tonight` };
  }
}
