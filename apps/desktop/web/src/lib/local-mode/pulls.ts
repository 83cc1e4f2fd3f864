/** A session's pulls: the operations other families share, and the routes under
 * sessions/{id}/pulls (list, add by hand, tag, the segment editor's save, commit preview and commit).
 * Local mode never cuts recordings; a commit always keeps them whole. */
import { capitalise, type GameVocabulary } from '$lib/shared/vocabulary';
import { instant_ms, local_now, type RouteContext } from './clock';
import { encounter_order, LOCAL_USER_ID, type LocalDatabase, type LocalEncounter, type LocalRecord, type LocalSession } from './database';
import { LocalModeError } from './errors';
import { current_game, find_pull, vocabulary_of_session } from './lookups';
import type { RouteRequest, RouteResult } from './routing';
import { body_object, given, has, list_of, read, refuse_non_finite, trimmed, wrote, type Body } from './values';

export const DAY_MS = 86_400_000;
/** What a commit preview counts on top of a pull's own length: the lead-in and lead-out kept. */
const KEPT_PADDING_MS = 3_000;

/** "An" before a noun that begins with a vowel letter, else "A". */
export function a_or_an(noun: string): string {
  return /^[aeiou]/i.test(noun) ? 'An' : 'A';
}

export function pulls_of_session(db: LocalDatabase, sessionId: string): LocalRecord[] {
  return db.pulls.filter((p) => p.session_id === sessionId);
}

function by_order(a: LocalRecord, b: LocalRecord): number {
  return Number(a.sort_order ?? 0) - Number(b.sort_order ?? 0) || instant_ms(a.created_at) - instant_ms(b.created_at);
}

/** Pulls by sort_order, ties by creation. Takes the session's pulls when the caller already has them. */
export function ordered_pulls(db: LocalDatabase, sessionId: string, pulls: LocalRecord[] = pulls_of_session(db, sessionId)): LocalRecord[] {
  return [...pulls].sort(by_order);
}

export function group_of_session(db: LocalDatabase, session: LocalSession) {
  return db.groups.find((g) => g.id === session.group_id);
}

export function current_encounter(db: LocalDatabase, sessionId: string): LocalEncounter | null {
  const session = db.sessions.find((s) => s.id === sessionId);
  const group = session ? group_of_session(db, session) : undefined;
  if (!group) return null;
  if (group.active_encounter_key) return db.encounters.find((e) => e.key === group.active_encounter_key) ?? null;
  return [...db.encounters].filter((e) => e.game_key === group.game_key).sort(encounter_order)[0] ?? null;
}

const NEW_PULL_NULLABLE = ['boss_hp_remaining_pct', 'phase_reached_key', 'note', 'fflogs_report_id', 'fflogs_fight_index'] as const;

export function new_pull(db: LocalDatabase, sessionId: string, fields: Body, ctx: RouteContext): LocalRecord {
  const n = db.pulls.reduce((count, p) => (p.session_id === sessionId ? count + 1 : count), 0);
  const now = local_now(ctx.now());
  const noun = capitalise(vocabulary_of_session(db, sessionId).segment);
  const title = trimmed(fields.title) || `${noun} ${n + 1}`;
  const started = given(fields, 'started_at') ? fields.started_at : now;
  const ended = given(fields, 'ended_at') ? fields.ended_at : null;
  let duration: unknown = given(fields, 'duration_ms') ? fields.duration_ms : null;
  if (duration === null && given(fields, 'started_at') && given(fields, 'ended_at')) {
    const diff = instant_ms(ended) - instant_ms(started);
    if (diff > 0) duration = diff;
  }
  const status = given(fields, 'status') ? fields.status : null;
  const tagged = status !== null || trimmed(fields.note) !== '';
  const pull: LocalRecord = {
    id: ctx.newId('pull'),
    session_id: sessionId,
    act_import_id: given(fields, 'act_import_id') ? fields.act_import_id : null,
    encounter_key: Object.hasOwn(fields, 'encounter_key') ? (fields.encounter_key ?? null) : (current_encounter(db, sessionId)?.key ?? null),
    title,
    sort_order: n,
    pull_index: given(fields, 'pull_index') ? fields.pull_index : n + 1,
    status,
    duration_ms: duration
  };
  for (const key of NEW_PULL_NULLABLE) pull[key] = given(fields, key) ? fields[key] : null;
  Object.assign(pull, {
    tagged_by: tagged ? LOCAL_USER_ID : null,
    tagged_at: tagged ? now : null,
    started_at: started,
    ended_at: ended,
    source: given(fields, 'source') ? fields.source : 'manual',
    primary_act_import_id: null,
    created_at: now
  });
  db.pulls.push(pull);
  return pull;
}

/** sort_order 0, 1, 2 … by start; pulls without a start go last; ties by creation. */
export function renumber_pulls(db: LocalDatabase, sessionId: string): void {
  const has_start = (p: LocalRecord) => typeof p.started_at === 'string' && p.started_at !== '';
  const sorted = pulls_of_session(db, sessionId).sort((a, b) => {
    const sa = has_start(a);
    const sb = has_start(b);
    if (sa !== sb) return sa ? -1 : 1;
    return (sa ? instant_ms(a.started_at) - instant_ms(b.started_at) : 0) || instant_ms(a.created_at) - instant_ms(b.created_at);
  });
  sorted.forEach((p, i) => (p.sort_order = i));
}

/** Removes pulls and what hangs from them: markers, positions, mechanic events. Their POVs stay in
 * the session without a pull, a hand-made assignment falling back to automatic. Sync points keep
 * their fight_id. One pass over each list however many pulls go. */
export function remove_pulls(db: LocalDatabase, ids: Iterable<string>): void {
  const gone = new Set(ids);
  if (gone.size === 0) return;
  db.pulls = db.pulls.filter((p) => !gone.has(p.id as string));
  db.markers = db.markers.filter((m) => !gone.has(m.fight_id as string));
  db.positions = db.positions.filter((s) => !gone.has(s.fight_id as string));
  db.mechanicEvents = db.mechanicEvents.filter((e) => !gone.has(e.fight_id as string));
  for (const v of db.videos) {
    if (!gone.has(v.fight_id as string)) continue;
    v.fight_id = null;
    if (v.fight_assigned_by === 'manual') v.fight_assigned_by = 'auto';
  }
}

export function remove_pull(db: LocalDatabase, id: string): void {
  remove_pulls(db, [id]);
}

interface Nouns {
  vocab: GameVocabulary;
  A: string;
  seg: string;
  Seg: string;
}

function nouns_of(db: LocalDatabase, sessionId: string): Nouns {
  const vocab = vocabulary_of_session(db, sessionId);
  return { vocab, A: a_or_an(vocab.segment), seg: vocab.segment, Seg: capitalise(vocab.segment) };
}

function segment_statuses(db: LocalDatabase, session: LocalSession): string[] {
  const group = group_of_session(db, session);
  return group ? (current_game(db, group).capabilities?.segment_statuses ?? []) : [];
}

function check_status(db: LocalDatabase, session: LocalSession, status: unknown): void {
  if (status === null || status === undefined) return;
  const allowed = segment_statuses(db, session);
  if (allowed.length > 0 && !allowed.includes(status as string)) {
    throw new LocalModeError(400, `Unsupported segment status for this game: ${String(status)}`);
  }
}

function check_duration(n: Nouns, duration: unknown): void {
  if (duration === null || duration === undefined) return;
  if (typeof duration !== 'number' || !Number.isFinite(duration)) throw new LocalModeError(400, 'duration_ms must be a finite number');
  if (duration <= 0) throw new LocalModeError(400, `${n.A} ${n.seg}'s length must be more than zero`);
  if (duration > DAY_MS) throw new LocalModeError(400, `That ${n.seg} is longer than a day; check the units`);
}

const TAG_NUMBERS = ['boss_hp_remaining_pct', 'duration_ms', 'fflogs_fight_index'] as const;

function add_pull(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const n = nouns_of(db, session.id);
  const title = trimmed(body.title);
  if (title === '') throw new LocalModeError(400, `${n.A} ${n.seg} needs a title`);
  check_status(db, session, body.status ?? null);
  refuse_non_finite(body, TAG_NUMBERS);
  check_duration(n, body.duration_ms);
  const hasStart = given(body, 'started_at');
  if (given(body, 'ended_at') && !hasStart) throw new LocalModeError(400, `${n.A} ${n.seg} with an end needs a start`);
  if (hasStart && given(body, 'ended_at') && instant_ms(body.ended_at) < instant_ms(body.started_at)) {
    throw new LocalModeError(400, `${n.A} ${n.seg} cannot end before it starts`);
  }
  const pull = new_pull(db, session.id, { ...body, title, source: 'manual' }, ctx);
  pull.pull_index = null;
  renumber_pulls(db, session.id);
  return wrote(pull);
}

const empty_to_null = (v: unknown) => (v === '' || v === undefined ? null : v);

function tag_pull(db: LocalDatabase, session: LocalSession, pull: LocalRecord, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  // A tag is taken as sent: only adding a pull checks the status and the length.
  if (has(body, 'status')) pull.status = body.status;
  if (has(body, 'note')) pull.note = trimmed(body.note) || null;
  for (const key of ['phase_reached_key', 'encounter_key', 'fflogs_report_id']) {
    if (has(body, key)) pull[key] = empty_to_null(body[key]);
  }
  for (const key of TAG_NUMBERS) if (has(body, key)) pull[key] = body[key];
  pull.tagged_by = LOCAL_USER_ID;
  pull.tagged_at = local_now(ctx.now());
  return wrote(pull);
}

interface Range {
  id?: unknown;
  started_at?: unknown;
  ended_at?: unknown;
  status?: unknown;
  [key: string]: unknown;
}

function save_editor(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const n = nouns_of(db, session.id);
  if (!Object.hasOwn(body, 'expected_changed_at')) {
    throw new LocalModeError(400, 'Send expected_changed_at: the pulls_changed_at the editor loaded');
  }
  if ((body.expected_changed_at ?? null) !== (session.pulls_changed_at ?? null)) {
    throw new LocalModeError(409, `The ${n.vocab.segment_plural} changed while you were editing; reload them and try again`);
  }
  if (session.pulls_commit_mode === 'cut') throw new LocalModeError(409, 'This session was cut; local mode cannot edit it');

  const candidates = ordered_pulls(db, session.id).filter((p) => p.source !== 'desktop-auto');
  const byId = new Map(candidates.map((p) => [p.id as string, p]));
  const ranges = list_of(body.ranges).map((r) => body_object(r) as Range);
  const named = new Set<string>();
  for (const r of ranges) {
    if (!given(r, 'id')) continue;
    const id = r.id as string;
    if (named.has(id)) throw new LocalModeError(400, `The same ${n.seg} is in the set twice`);
    if (!byId.has(id)) throw new LocalModeError(404, `That ${n.seg} is not in this session`);
    named.add(id);
  }
  const start_of = (r: Range) => instant_ms(r.started_at);
  const sorted = [...ranges].sort((a, b) => start_of(a) - start_of(b));
  sorted.forEach((r, i) => {
    const k = i + 1;
    if (!given(r, 'ended_at') || r.ended_at === '') throw new LocalModeError(400, `${n.Seg} ${k} needs an end`);
    const length = instant_ms(r.ended_at) - start_of(r);
    if (length <= 0) throw new LocalModeError(400, `${n.Seg} ${k} ends before it starts`);
    if (length > DAY_MS) throw new LocalModeError(400, `${n.Seg} ${k} is longer than a day`);
    const next = sorted[i + 1];
    if (next && start_of(next) < instant_ms(r.ended_at)) throw new LocalModeError(400, `${n.Seg} ${k} overlaps ${n.Seg} ${k + 1}`);
    if (has(r, 'status')) check_status(db, session, r.status);
  });
  const dropped = candidates.filter((p) => !named.has(p.id as string));
  const imported = dropped.find((p) => p.act_import_id);
  if (imported) {
    throw new LocalModeError(400, `"${String(imported.title)}" comes from an imported log; change the log, not the editor`);
  }

  remove_pulls(db, dropped.map((p) => p.id as string));
  const now = local_now(ctx.now());
  for (const r of ranges) {
    const duration = instant_ms(r.ended_at) - start_of(r);
    if (given(r, 'id')) {
      const pull = byId.get(r.id as string)!;
      Object.assign(pull, { started_at: r.started_at, ended_at: r.ended_at, duration_ms: duration });
      if (has(r, 'status')) Object.assign(pull, { status: r.status ?? null, tagged_by: LOCAL_USER_ID, tagged_at: now });
    } else {
      const fields: Body = { started_at: r.started_at, ended_at: r.ended_at, duration_ms: duration, source: 'manual' };
      if (given(r, 'status')) fields.status = r.status;
      new_pull(db, session.id, fields, ctx).pull_index = null;
    }
  }
  renumber_pulls(db, session.id);
  session.pulls_changed_at = now;
  return wrote({ pulls: ordered_pulls(db, session.id), pulls_changed_at: now });
}

function committable(db: LocalDatabase, sessionId: string): LocalRecord[] {
  return ordered_pulls(db, sessionId).filter((p) => p.source !== 'desktop-auto' && typeof p.started_at === 'string' && p.started_at !== '');
}

export function commit_preview(db: LocalDatabase, session: LocalSession): Record<string, unknown> {
  const pulls = committable(db, session.id);
  const committed = Boolean(session.pulls_committed_at);
  return {
    state: {
      mode: session.pulls_commit_mode ?? null,
      committed_at: session.pulls_committed_at ?? null,
      committed_by: committed ? db.user.id : null,
      committed_by_name: committed ? db.user.username : null,
      cut_state: null,
      cut_error: null,
      cut_retry_at: null,
      progress: null,
      auto_commit_at: null,
      cut_attempts: 0,
      auto_commit_mode: 'keep_whole'
    },
    keep_whole: { default: true, static_keeps_whole: false, can_cut: false, can_keep_whole: !committed },
    can_commit: true,
    cut_available: false,
    cut_unavailable_reason: 'local',
    blocked: pulls.length === 0 ? [{ reason: 'no_pulls', cut_only: false }] : [],
    pulls: pulls.map((p) => ({
      id: p.id,
      pull_index: p.pull_index,
      title: p.title,
      started_at: p.started_at,
      ended_at: p.ended_at,
      kept_ms: typeof p.duration_ms === 'number' ? p.duration_ms + KEPT_PADDING_MS : null,
      povs: 0
    })),
    recordings: [],
    totals: { recorded_ms: 0, kept_ms: 0, bytes: 0, kept_bytes: 0, freed_bytes: 0 },
    pulls_changed_at: session.pulls_changed_at ?? null
  };
}

function commit(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (!has(body, 'keep_whole')) throw new LocalModeError(400, 'Send keep_whole: true keeps the recordings whole, false cuts them');
  if (!body.keep_whole) throw new LocalModeError(409, 'Local mode cannot cut recordings; keep them whole instead');
  if (committable(db, session.id).length === 0) {
    throw new LocalModeError(409, `There are no ${vocabulary_of_session(db, session.id).segment_plural} to commit`);
  }
  if (!session.pulls_commit_mode) {
    session.pulls_committed_at = local_now(ctx.now());
    session.pulls_commit_mode = 'keep_whole';
  }
  return wrote(commit_preview(db, session));
}

function finite_query(query: URLSearchParams, key: string): number | null {
  const raw = query.get(key);
  if (raw === null || raw.trim() === '') return null;
  const n = Number(raw);
  return Number.isFinite(n) ? n : null;
}

const by_offset = (a: LocalRecord, b: LocalRecord) => Number(a.fight_offset_ms) - Number(b.fight_offset_ms);

function positions(db: LocalDatabase, pull: LocalRecord, query: URLSearchParams): RouteResult {
  const from = finite_query(query, 'from_ms');
  const to = finite_query(query, 'to_ms');
  const kind = query.get('actor_kind') ?? '';
  const list = db.positions.filter((s) => {
    if (s.fight_id !== pull.id) return false;
    const at = Number(s.fight_offset_ms);
    return (from === null || at >= from) && (to === null || at <= to) && (kind === '' || s.actor_kind === kind);
  });
  return read(list.sort(by_offset));
}

const NOT_HERE = 'Pull endpoint not implemented locally.';

/** Routes after sessions/{id}/pulls; `rest` is what follows "pulls". */
export function pulls_routes(db: LocalDatabase, session: LocalSession, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  const { method } = req;
  if (rest.length === 0) {
    if (method === 'GET') return read(ordered_pulls(db, session.id));
    if (method === 'POST') return add_pull(db, session, req.body, ctx);
    if (method === 'PUT') return save_editor(db, session, req.body, ctx);
    throw new LocalModeError(404, NOT_HERE);
  }
  if (rest[0] === 'commit' && (method === 'GET' || method === 'POST')) {
    if (rest.length !== 1) throw new LocalModeError(404, NOT_HERE);
    return method === 'GET' ? read(commit_preview(db, session)) : commit(db, session, req.body, ctx);
  }
  const pull = find_pull(db, session.id, rest[0]);
  if (rest.length === 1 && method === 'PATCH') return tag_pull(db, session, pull, req.body, ctx);
  if (rest.length === 1 && method === 'DELETE') {
    remove_pull(db, pull.id as string);
    return wrote({ deleted: true });
  }
  if (rest.length === 2 && method === 'GET' && rest[1] === 'positions') return positions(db, pull, req.query);
  if (rest.length === 2 && method === 'GET' && rest[1] === 'mechanic-events') {
    return read(db.mechanicEvents.filter((e) => e.fight_id === pull.id).sort(by_offset));
  }
  throw new LocalModeError(404, NOT_HERE);
}

