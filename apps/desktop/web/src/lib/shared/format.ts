/** Time texts and the life state of a session, with the chips, badges and orders built on it. */
import type { GameVocabulary } from './vocabulary';
import { vocabularyFrom } from './vocabulary';
import type { Session } from './api/records';
export type { Session };

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const WEEK = 7 * DAY;
const MONTH = 30 * DAY;

function parseTime(text: string | null | undefined): number | null {
  if (typeof text !== 'string' || !text) return null;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** "just now", "In 5m", "3 hours ago", … ; the empty text for a time that cannot be read. */
export function relativeTime(instant: string | null | undefined, now: number = Date.now()): string {
  const t = parseTime(instant);
  if (t === null) return '';
  const d = t - now;
  const a = Math.abs(d);
  if (a < 45 * SECOND) return 'just now';
  if (a < HOUR) {
    const m = Math.floor(a / MINUTE);
    return d > 0 ? `In ${m}m` : `${m}m ago`;
  }
  let text: string;
  if (a < DAY) text = unit(Math.floor(a / HOUR), 'hour');
  else if (a < WEEK) text = unit(Math.floor(a / DAY), 'day');
  else if (a < MONTH) text = unit(Math.floor(a / WEEK), 'week');
  else text = unit(Math.floor(a / MONTH), 'month');
  return d > 0 ? `In ${text}` : `${text} ago`;
}

/** "1h 2m 3s", "2m 0s" or "59s". */
export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m ${r}s`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}

/** "just now", "12m", "3h", "2d"; never negative. */
export function shortAge(instant: string | null | undefined, now: number = Date.now()): string {
  const t = parseTime(instant);
  if (t === null) return '';
  const a = Math.max(0, now - t);
  if (a < 45 * SECOND) return 'just now';
  if (a < HOUR) return `${Math.floor(a / MINUTE)}m`;
  if (a < DAY) return `${Math.floor(a / HOUR)}h`;
  return `${Math.floor(a / DAY)}d`;
}

export type LifeState = 'finished' | 'idle' | 'upcoming' | 'in-progress';

export function lifeState(s: Session, now: number = Date.now()): LifeState {
  if (s.finished === true) return 'finished';
  if (s.ended_at) return s.finished === false ? 'idle' : 'finished';
  const scheduled = parseTime(s.scheduled_for);
  if (scheduled !== null && scheduled > now) return 'upcoming';
  return 'in-progress';
}

export type ChipKind = 'recording' | LifeState;

export interface SessionChip {
  kind: ChipKind;
  chip: string | null;
  long: string;
  short: string | null;
}

export function sessionChip(s: Session, recording = 0, now: number = Date.now()): SessionChip {
  if (recording > 0) return { kind: 'recording', chip: `REC ${recording}`, long: 'Recording now', short: 'Recording now' };
  const state = lifeState(s, now);
  if (state === 'idle' && s.ended_at) {
    return {
      kind: 'idle',
      chip: 'IDLE',
      long: `Idle · last recorded ${relativeTime(s.ended_at, now)}`,
      short: `Idle · ${shortAge(s.ended_at, now)}`
    };
  }
  if (state === 'finished') return { kind: 'finished', chip: 'FINISHED', long: 'Finished', short: null };
  if (state === 'upcoming') return { kind: 'upcoming', chip: null, long: 'Upcoming', short: null };
  return { kind: 'in-progress', chip: 'IN PROGRESS', long: 'In progress', short: null };
}

export interface CutBadge {
  kind: 'cutting' | 'failed' | 'uncommitted';
  chip: string;
  title: string;
}

export function cutBadge(s: Session, vocabulary?: GameVocabulary | null): CutBadge | null {
  const v = vocabulary ?? vocabularyFrom(null);
  if (s.cut_state === 'cutting') {
    return {
      kind: 'cutting',
      chip: 'CUTTING',
      title: `Cutting its recordings to their ${v.segment_plural} — footage outside them is being deleted`
    };
  }
  if (s.cut_state === 'failed') {
    return {
      kind: 'failed',
      chip: 'CUT FAILED',
      title: `Cutting its recordings to their ${v.segment_plural} failed. Nothing was lost: it retries by itself, and a manager can retry or keep the ${v.session} whole`
    };
  }
  if (s.pulls_windowed && !s.pulls_committed_at) {
    return {
      kind: 'uncommitted',
      chip: 'UNCOMMITTED',
      title: `Nobody has committed its ${v.segment_plural}. Left alone, a day after they last change once the ${v.session} has finished, its recordings are cut to them — or kept whole, if the ${v.group} keeps recordings whole`
    };
  }
  return null;
}

export type SyncState = 'none' | 'needs_sync' | 'synced';
const SYNC_LABELS: Record<SyncState, string> = { none: 'Nothing to sync', needs_sync: 'Needs sync', synced: 'Synced' };

export function syncBadge(state: string | null | undefined): { label: string; tone: SyncState } {
  const tone: SyncState = state === 'needs_sync' || state === 'synced' ? state : 'none';
  return { label: SYNC_LABELS[tone], tone };
}

export interface TimeHint {
  text: string;
  tone: 'info' | 'live' | 'dim';
}

export function sessionTimeHint(s: Session, now: number = Date.now()): TimeHint {
  const state = lifeState(s, now);
  if (state === 'upcoming') return { text: relativeTime(s.scheduled_for, now), tone: 'info' };
  if (state === 'in-progress' && s.started_at) return { text: `Started ${relativeTime(s.started_at, now)}`, tone: 'live' };
  if (state === 'idle' && s.ended_at) return { text: `Last recorded ${relativeTime(s.ended_at, now)}`, tone: 'live' };
  return { text: relativeTime(s.created_at, now), tone: state === 'in-progress' ? 'live' : 'dim' };
}

/** How many sessions are in each life state, and how many need a sync. */
export function sessionCounts(sessions: Session[], now: number = Date.now()) {
  const counts = { inProgress: 0, idle: 0, upcoming: 0, finished: 0, needsSync: 0 };
  for (const s of sessions) {
    const st = lifeState(s, now);
    if (st === 'in-progress') counts.inProgress++;
    else counts[st]++;
    if (s.sync_state === 'needs_sync') counts.needsSync++;
  }
  return counts;
}

export type SessionFilter = 'upcoming' | 'needs-sync' | 'all';

export function filterSessions(sessions: Session[], filter: SessionFilter | string, now: number = Date.now()): Session[] {
  if (filter === 'upcoming') return sessions.filter((s) => lifeState(s, now) === 'upcoming');
  if (filter === 'needs-sync') return sessions.filter((s) => s.sync_state === 'needs_sync');
  return sessions.slice();
}

const ORDER: Record<LifeState, number> = { 'in-progress': 0, idle: 1, upcoming: 2, finished: 3 };

/** In progress, idle, upcoming (soonest first), finished; all but upcoming newest first. Stable. */
export function sortSessions(sessions: Session[], now: number = Date.now()): Session[] {
  const keyed = sessions.map((s) => ({ s, st: lifeState(s, now) }));
  keyed.sort((a, b) => {
    if (a.st !== b.st) return ORDER[a.st] - ORDER[b.st];
    if (a.st === 'upcoming') return (parseTime(a.s.scheduled_for) ?? 0) - (parseTime(b.s.scheduled_for) ?? 0);
    return (parseTime(b.s.created_at) ?? 0) - (parseTime(a.s.created_at) ?? 0);
  });
  return keyed.map((k) => k.s);
}

export interface SessionChoice {
  sessionId: string;
  title: string;
  state: string | null;
  finished: boolean;
}

/** The sessions a recording or POV can be moved into: open ones first, newest first, then by id. */
export function sessionChoices(
  sessions: Session[],
  leaveOut: string | null | undefined,
  opts: { now?: number; recorders?: Record<string, number> } = {}
): SessionChoice[] {
  const now = opts.now ?? Date.now();
  const rows = sessions
    .filter((s) => s.id !== leaveOut)
    .map((s) => {
      const chip = sessionChip(s, opts.recorders?.[s.id] ?? 0, now);
      const finished = chip.kind === 'finished';
      const state = chip.short ?? (finished ? 'Finished' : chip.kind === 'upcoming' ? 'Upcoming' : null);
      return { choice: { sessionId: s.id, title: s.title ?? '', state, finished }, created: parseTime(s.created_at) ?? 0 };
    });
  rows.sort((a, b) => {
    if (a.choice.finished !== b.choice.finished) return a.choice.finished ? 1 : -1;
    if (a.created !== b.created) return b.created - a.created;
    return a.choice.sessionId < b.choice.sessionId ? -1 : a.choice.sessionId > b.choice.sessionId ? 1 : 0;
  });
  return rows.map((r) => r.choice);
}

/** The change that closes a session: its own end when it has one, else the moment. */
export function finishSessionBody(s: Session, now: number = Date.now()): { ended_at: string } {
  return { ended_at: s.ended_at || new Date(now).toISOString() };
}

export function reopenSessionBody(): { ended_at: null } {
  return { ended_at: null };
}

export type ByteUnit = 'B' | 'K' | 'M' | 'G' | 'T';
const BYTE_UNITS: readonly ByteUnit[] = ['B', 'K', 'M', 'G', 'T'];

export interface ByteSizeOptions {
  /** The units it may use; a size reads in the largest one it reaches, else in the smallest. All by default. */
  units?: readonly ByteUnit[];
  /** 1000 (default) or 1024 between one unit and the next. */
  base?: 1000 | 1024;
  /** Binary unit names: "KiB", "MiB", … A 1024 base without them still reads "MB". */
  iec?: boolean;
  /** Decimals in each unit (1 unless told; bytes are always whole). */
  decimals?: Partial<Record<ByteUnit, number>>;
  /** Round half up to the decimals and leave them off a whole number: "1 TB", "1.2 TB". */
  trim?: boolean;
  /** A size above zero reads at least 1 of its unit, never "0". */
  atLeastOne?: boolean;
  /** The text for a missing, zero or negative size; without it such a size reads as zero. */
  empty?: string;
}

/** "1.5 GB", "340 MB", "1.0 KiB": a byte count in the unit it reaches, with that unit's decimals. */
export function formatByteSize(bytes: number | null | undefined, options: ByteSizeOptions = {}): string {
  const { units = BYTE_UNITS, base = 1000, iec = false, decimals = {}, trim = false, atLeastOne = false, empty } = options;
  const b = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b === 0 && empty !== undefined) return empty;
  let unit = units[0];
  for (const u of units) if (b >= base ** BYTE_UNITS.indexOf(u)) unit = u;
  const size = base ** BYTE_UNITS.indexOf(unit);
  const name = unit === 'B' ? 'B' : `${unit}${iec ? 'iB' : 'B'}`;
  const places = unit === 'B' ? 0 : (decimals[unit] ?? 1);
  if (places === 0) return `${Math.max(atLeastOne && b > 0 ? 1 : 0, Math.round(b / size))} ${name}`;
  if (!trim) return `${(b / size).toFixed(places)} ${name}`;
  const steps = Math.round(b / (size / 10 ** places));
  const text = (steps / 10 ** places).toFixed(places);
  return `${steps % 10 ** places === 0 ? text.slice(0, -places - 1) : text} ${name}`;
}
