/**
 * The picker's session choice and its start: which session of which group a recording goes into, and
 * the sequence that turns the picker's choice into a running recording with the toasts that explain it.
 */
import type { Session } from '$lib/shared/format';
import { sessionChip } from '$lib/shared/format';
import type { Group } from '$lib/shared/stores/groups.svelte';
import type { Game, GameVocabulary } from '$lib/shared/vocabulary';
import { capabilities_of, capitalise, vocabulary_of } from '$lib/shared/vocabulary';
import type { RecordingConfig, RecordingStatus } from '$lib/shared/types';
import type { CaptureChoice, CaptureMemory, RecordingTarget, TargetRecord } from './capture.svelte';
import { saveLabel } from './health';

export const SIX_HOURS_MS = 6 * 3_600_000;
export const START_FAILED_TEXT = 'Failed to start recording';

const time = (v: unknown): number => {
  const t = typeof v === 'string' ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? t : 0;
};

/** Unfinished sessions, newest first, ties by id. */
export function openSessions(sessions: Session[]): Session[] {
  return sessions
    .filter((s) => s.finished !== true)
    .sort((a, b) => time(b.created_at) - time(a.created_at) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** The session "Auto" stands for: the route's, else one someone records into, else the latest started tonight. */
export function automaticSession(
  open: Session[],
  routeSessionId: string | null,
  recorders: Record<string, number>,
  now: number
): Session | null {
  const route = routeSessionId ? open.find((s) => s.id === routeSessionId) : undefined;
  if (route) return route;
  const live = open.find((s) => (recorders[s.id] ?? 0) > 0);
  if (live) return live;
  let best: Session | null = null;
  for (const s of open) {
    const started = time(s.started_at);
    if (!s.started_at || s.ended_at || started <= 0 || now - started > SIX_HOURS_MS) continue;
    if (!best || started > time(best.started_at)) best = s;
  }
  return best;
}

/** The label of an open session in the select: its title and its chip's short text. */
export function sessionOptionLabel(s: Session, recorders: number, now: number): string {
  const short = sessionChip(s, recorders, now).short;
  const title = s.title ?? '';
  return short ? `${title} · ${short}` : title;
}

/** One entry of the picker's session select. */
export interface SessionChoice {
  value: Pick;
  label: string;
}

/**
 * The session select's entries: "Auto" (naming the automatic choice), then the pick remembered for the
 * group when it is not among the open sessions (so it can be chosen again after the pick fell back to
 * "Auto"), then the open sessions, then a new session when allowed.
 */
export function sessionChoices(o: {
  open: Session[];
  auto: Session | null;
  remembered: { id: string; title?: string | null } | null;
  recorders: Record<string, number>;
  canManage: boolean;
  sessionNoun: string;
  now: number;
}): SessionChoice[] {
  const out: SessionChoice[] = [{ value: 'auto', label: o.auto ? `Auto · ${o.auto.title ?? ''}` : 'Auto' }];
  const r = o.remembered;
  if (r && !o.open.some((s) => s.id === r.id)) out.push({ value: r.id, label: r.title || r.id });
  for (const s of o.open) out.push({ value: s.id, label: sessionOptionLabel(s, o.recorders[s.id] ?? 0, o.now) });
  if (o.canManage) out.push({ value: 'new', label: `New ${o.sessionNoun}` });
  return out;
}

/** A new session's title: the session noun, capitalised, and today's UTC date. */
export function newSessionTitle(vocabulary: GameVocabulary, now: number): string {
  return `${capitalise(vocabulary.session)} ${new Date(now).toISOString().slice(0, 10)}`;
}

/** "{name} · {game}": the game key in capitals when short, else the game's name. */
export function groupLabel(group: Group, game: Game | null): string {
  const key = game?.key ?? group.game_key ?? '';
  const tag = /^[a-z0-9]{1,5}$/.test(key) ? key.toUpperCase() : (game?.display_name ?? key);
  return `${group.name} · ${tag}`;
}

export interface SessionsDeps {
  listSessions(groupId: string): Promise<Session[]>;
  createSession(groupId: string, title: string): Promise<Session>;
}

export type Pick = 'auto' | 'new' | string;

/** The sessions of the picker's group and the pick among them; replies for an earlier group are dropped. */
export class PickerSessions {
  groupId = $state<string | null>(null);
  sessions = $state<Session[]>([]);
  pick = $state<Pick>('auto');
  error = $state<string | null>(null);
  busy = $state(false);
  #generation = 0;

  constructor(
    private deps: SessionsDeps,
    private target: RecordingTarget
  ) {}

  get open(): Session[] {
    return openSessions(this.sessions);
  }

  async selectGroup(groupId: string | null): Promise<void> {
    const gen = ++this.#generation;
    this.groupId = groupId;
    this.sessions = [];
    this.error = null;
    this.pick = this.target.pickFor(groupId)?.id ?? 'auto';
    if (!groupId) return;
    let list: Session[] = [];
    try {
      const reply = await this.deps.listSessions(groupId);
      list = Array.isArray(reply) ? reply : [];
    } catch {
      list = [];
    }
    if (gen !== this.#generation) return;
    this.sessions = list;
    if (this.pick !== 'auto' && this.pick !== 'new' && !this.open.some((s) => s.id === this.pick)) this.pick = 'auto';
  }

  /**
   * The start step: the target for the pick (creating a new session first when asked). Null when the
   * creation failed; the error is kept for the dialog.
   */
  async targetFor(vocabulary: GameVocabulary, now: number): Promise<TargetRecord | null> {
    const groupId = this.groupId;
    const target: TargetRecord = { groupId, sessionId: 'auto', sessionTitle: null, created: false };
    if (this.pick === 'new' && groupId) {
      const title = newSessionTitle(vocabulary, now);
      try {
        const reply = (await this.deps.createSession(groupId, title)) as Session & { session?: Session };
        const made = reply?.session ?? reply;
        return { groupId, sessionId: String(made.id), sessionTitle: made.title ?? title, created: true };
      } catch (err) {
        this.error = err instanceof Error && err.message ? err.message : `Could not make a new ${vocabulary.session}`;
        return null;
      }
    }
    if (this.pick !== 'auto' && this.pick !== 'new') {
      const listed = this.sessions.find((s) => s.id === this.pick);
      target.sessionId = this.pick;
      target.sessionTitle = listed?.title ?? this.target.pickFor(groupId)?.title ?? null;
    }
    return target;
  }
}

// ---- The start sequence ----

export interface StartDeps {
  defaultsConfig(): RecordingConfig;
  /** How much the recording bar's save button keeps, so the toast can name that button as it reads. */
  saveSeconds(): number;
  is_game_process_running(hint: string): Promise<boolean>;
  start(config: RecordingConfig): Promise<RecordingStatus>;
  recording(): boolean;
  toast(tone: 'info' | 'success' | 'error', title: string, body?: string | null): void;
}

/** The config: the defaults, then the capture choice's sound and, with an id, its source. */
export function configFor(defaults: RecordingConfig, choice: CaptureChoice | null): RecordingConfig {
  const config: RecordingConfig = { ...defaults };
  if (choice) {
    config.audio_sources = [...choice.audio];
    if (choice.id) {
      config.video_source_kind = choice.kind;
      config.video_source_id = choice.id;
    }
  }
  return config;
}

/** Where a kept-aside recording is, as the toast names it. */
export function keptPlace(path: string): string {
  const parts = path.split(/[/\\]/).filter(Boolean);
  return parts.length < 2 ? path : `saved/${parts[parts.length - 2]}`;
}

/** The notes every start shows: a recording kept from before, and encoding on the CPU. */
export function startNotes(status: RecordingStatus, toast: StartDeps['toast']): void {
  if (typeof status.kept_previous === 'string' && status.kept_previous) {
    const parts = status.kept_previous.split(/[/\\]/).filter(Boolean);
    const folder = parts.length >= 2 ? parts[parts.length - 2] : '';
    const place = keptPlace(status.kept_previous);
    if (folder.startsWith('recovered_'))
      toast('info', 'Your last recording was recovered', `It never stopped cleanly — Lorvek closed while it was running. It is in ${place}.`);
    else toast('info', 'Your last recording was kept', `Nothing was clipped from it, so it was not cleared. It is in ${place}.`);
  }
  if (status.encoder?.on_cpu) {
    toast('info', 'Recording on the CPU', status.encoder.reason ? `This can lag your game. ${status.encoder.reason}` : 'This can lag your game.');
  }
}

export async function startSequence(
  deps: StartDeps,
  target: RecordingTarget,
  next: TargetRecord,
  choice: CaptureChoice | null,
  game: Game | null
): Promise<boolean> {
  const before = target.current;
  target.set(next);
  const vocabulary = vocabulary_of(game);
  const hint = typeof game?.default_process_hint === 'string' && game.default_process_hint ? game.default_process_hint : null;
  try {
    let running: boolean | null = null;
    if (hint) running = await deps.is_game_process_running(hint);
    const config = configFor(deps.defaultsConfig(), choice);
    const status = await deps.start(config);

    startNotes(status, deps.toast);
    const buffer = config.buffer_mode === true;
    const title = buffer ? 'Buffering started' : 'Recording started';
    if (running === false) {
      const name = game?.display_name || 'The game';
      const clipped = `${name} is not running, so ${vocabulary.segment_plural} will not be clipped automatically`;
      // Only the buffer has a save button to point at.
      deps.toast('info', title, buffer ? `${clipped} — use “${saveLabel(deps.saveSeconds())}” in the recording bar.` : `${clipped}.`);
    } else if (buffer && capabilities_of(game).event_sources.length > 0) {
      deps.toast('success', title, `Clips will be saved automatically when a ${vocabulary.segment} is detected.`);
    } else {
      deps.toast('success', title);
    }
    return true;
  } catch (err) {
    if (!deps.recording()) target.set(before);
    const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
    deps.toast('error', message || START_FAILED_TEXT);
    return false;
  }
}

/** Remembering after a start step: the capture choice and the pick for the group. */
export function rememberStart(memory: CaptureMemory, target: RecordingTarget, next: TargetRecord, choice: CaptureChoice | null): void {
  if (!next.groupId) return;
  if (choice) memory.remember(next.groupId, choice);
  target.rememberPick(next.groupId, next.sessionId === 'auto' ? null : { id: next.sessionId, title: next.sessionTitle });
}
