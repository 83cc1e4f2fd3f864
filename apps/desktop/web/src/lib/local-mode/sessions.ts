/** Sessions: reading, changing and deleting one, a group's list and a new session, manual markers
 * and comment threads. The rest of a session's paths go to the POV, pull and ACT-import families. */
import { sessionClosed } from '$lib/shared/placement';
import { keyLabel } from '$lib/shared/vocabulary';
import { instant_ms, local_now, round_half_up, type RouteContext } from './clock';
import { LOCAL_USER_ID, type LocalDatabase, type LocalGroup, type LocalRecord, type LocalSession } from './database';
import { session_documents } from './documents';
import { LocalModeError } from './errors';
import { act_import_routes, act_sync_points, fight_at_time } from './act_imports';
import { current_game, find_session } from './lookups';
import { videos_routes, sync_state_of } from './povs';
import { group_of_session, ordered_pulls, pulls_of_session, pulls_routes, remove_pulls } from './pulls';
import type { FamilyHandler, RouteRequest, RouteResult } from './routing';
import { body_object, given, has, read, trimmed, wrote, type Body } from './values';

/** Records of many sessions grouped by session id in one pass, so a list of sessions never scans
 * every pull and POV once per session. */
export class SessionIndex {
  private readonly pulls = new Map<string, LocalRecord[]>();
  private readonly videos = new Map<string, LocalRecord[]>();

  constructor(db: LocalDatabase, sessionIds: Iterable<string>) {
    for (const id of sessionIds) {
      this.pulls.set(id, []);
      this.videos.set(id, []);
    }
    for (const p of db.pulls) this.pulls.get(p.session_id as string)?.push(p);
    for (const v of db.videos) this.videos.get(v.session_id as string)?.push(v);
  }

  pullsOf(id: string): LocalRecord[] {
    return this.pulls.get(id) ?? [];
  }

  videosOf(id: string): LocalRecord[] {
    return this.videos.get(id) ?? [];
  }
}

export function session_view(db: LocalDatabase, session: LocalSession, now: number, index?: SessionIndex): LocalSession & { finished: boolean } {
  const pulls = index ? index.pullsOf(session.id) : pulls_of_session(db, session.id);
  const videos = index ? index.videosOf(session.id) : db.videos.filter((v) => v.session_id === session.id);
  return {
    ...session,
    sync_state: sync_state_of(ordered_pulls(db, session.id, pulls), videos),
    finished: sessionClosed(session, now)
  };
}

const planned_ms = (s: LocalSession) => instant_ms(s.scheduled_for || s.created_at);

export function group_sessions(db: LocalDatabase, groupId: string): LocalSession[] {
  return db.sessions.filter((s) => s.group_id === groupId).sort((a, b) => planned_ms(b) - planned_ms(a));
}

/** Removes sessions with everything that hangs from them, in one pass over each list. Markers go by
 * their session, so those tied to no pull go too. */
export function remove_sessions(db: LocalDatabase, ids: Iterable<string>): void {
  const gone = new Set(ids);
  if (gone.size === 0) return;
  remove_pulls(db, db.pulls.filter((p) => gone.has(p.session_id as string)).map((p) => p.id as string));
  const mine = (r: LocalRecord) => gone.has(r.session_id as string);
  db.sessions = db.sessions.filter((s) => !gone.has(s.id));
  db.markers = db.markers.filter((r) => !mine(r));
  db.comments = db.comments.filter((r) => !mine(r));
  db.videos = db.videos.filter((r) => !mine(r));
  db.actImports = db.actImports.filter((r) => !mine(r));
  db.syncPoints = db.syncPoints.filter((r) => !mine(r));
  db.positions = db.positions.filter((r) => !mine(r));
  db.mechanicEvents = db.mechanicEvents.filter((r) => !mine(r));
}

export function remove_session(db: LocalDatabase, id: string): void {
  remove_sessions(db, [id]);
}

export function group_sessions_routes(db: LocalDatabase, group: LocalGroup, req: RouteRequest, ctx: RouteContext): RouteResult {
  if (req.method === 'GET') {
    const sessions = group_sessions(db, group.id);
    const index = new SessionIndex(db, sessions.map((s) => s.id));
    const now = ctx.now();
    return read(sessions.map((s) => session_view(db, s, now, index)));
  }
  if (req.method === 'POST') return wrote(session_view(db, new_session(db, group, body_object(req.body), ctx), ctx.now()));
  throw new LocalModeError(404, 'Group endpoint not implemented locally.');
}

function new_session(db: LocalDatabase, group: LocalGroup, body: Body, ctx: RouteContext): LocalSession {
  const title = trimmed(body.title);
  if (title === '') throw new LocalModeError(400, 'Title is required.');
  const now = local_now(ctx.now());
  const session: LocalSession = {
    id: ctx.newId('session'),
    group_id: group.id,
    owner_id: LOCAL_USER_ID,
    title,
    game_key: group.game_key,
    description: trimmed(body.description) || null,
    is_public: false,
    share_token: null,
    sync_state: 'none',
    scheduled_for: typeof body.scheduled_for === 'string' && body.scheduled_for !== '' ? body.scheduled_for : now,
    started_at: null,
    ended_at: null,
    started_at_source: 'derived',
    ended_at_source: 'derived',
    primary_act_import_id: null,
    favorited_at: null,
    expires_at: null,
    quota_evict_at: null,
    pov_retention: 'all',
    created_at: now,
    updated_at: now
  };
  db.sessions.unshift(session);
  return session;
}

const RETENTIONS = ['all', 'primary_only', 'keep_2'];

function change_session(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (has(body, 'pov_retention')) {
    const r = body.pov_retention;
    if (r === null) throw new LocalModeError(400, 'pov_retention cannot be null');
    if (!RETENTIONS.includes(r as string)) throw new LocalModeError(400, 'pov_retention must be all, primary_only, or keep_2');
    if (r !== 'all') {
      throw new LocalModeError(400, 'Local mode keeps every POV — they are files on this machine, and thinning only frees server storage.');
    }
  }
  const now = local_now(ctx.now());
  for (const key of ['title', 'description', 'scheduled_for', 'is_public', 'pov_retention']) {
    if (has(body, key)) session[key] = body[key];
  }
  for (const key of ['started_at', 'ended_at'] as const) {
    if (!has(body, key)) continue;
    session[key] = body[key] as string | null;
    session[`${key}_source`] = body[key] === null ? 'derived' : 'manual';
  }
  if (body.favorited === true) session.favorited_at = session.favorited_at ?? now;
  else if (body.favorited === false) session.favorited_at = null;
  session.updated_at = now;
  return wrote(session_view(db, session, ctx.now()));
}

function read_session(db: LocalDatabase, session: LocalSession, ctx: RouteContext): RouteResult {
  const group = group_of_session(db, session);
  if (!group) throw new LocalModeError(404, 'Group not found.');
  return read({
    session: session_view(db, session, ctx.now()),
    group_id: group.id,
    group_name: group.name,
    group_label: group.game?.group_label,
    game: group.game
  });
}

function marker_types(db: LocalDatabase, session: LocalSession): string[] {
  const group = group_of_session(db, session);
  const types = group ? current_game(db, group).capabilities?.marker_types : undefined;
  return types ?? ['custom'];
}

/** A moment on the night's clock: rounded, and refused when it is not a finite number. */
function moment(body: Body): number {
  const v = body.timestamp_ms ?? 0;
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new LocalModeError(400, 'timestamp_ms must be a finite number');
  return round_half_up(v);
}

function add_marker(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const label = trimmed(body.label);
  if (label === '') throw new LocalModeError(400, 'A marker needs a label');
  const timestamp = moment(body);
  if (timestamp < 0) throw new LocalModeError(400, 'A marker cannot sit before the recording starts');
  const type = trimmed(body.marker_type);
  const allowed = marker_types(db, session);
  if (allowed.length > 0 && !allowed.includes(type)) {
    throw new LocalModeError(400, `"${type}" is not a marker type for this game. Allowed: ${allowed.join(', ')}`);
  }
  const marker: LocalRecord = {
    id: ctx.newId('marker'),
    session_id: session.id,
    video_id: null,
    fight_id: given(body, 'fight_id') ? body.fight_id : null,
    act_import_id: null,
    user_id: LOCAL_USER_ID,
    timestamp_ms: timestamp,
    marker_type: type,
    label,
    metadata: { source: 'manual' },
    created_at: local_now(ctx.now())
  };
  db.markers.push(marker);
  return wrote(marker);
}

/** A hotkey's marker, made at once: local mode has no service to wait for. It lands on the pull that
 * was running at the press (its offset in that pull), else loose on the night; a press sent again
 * (the same client_ref) answers the marker it made. */
function add_live_marker(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const type = trimmed(body.marker_type);
  const allowed = marker_types(db, session);
  if (type === '' || (allowed.length > 0 && !allowed.includes(type))) {
    throw new LocalModeError(400, `"${type}" is not a marker type for this game. Allowed: ${allowed.join(', ')}`);
  }
  const age = body.age_ms ?? 0;
  if (typeof age !== 'number' || !Number.isFinite(age) || age < 0) throw new LocalModeError(400, 'age_ms must be a finite number, at least 0');
  const ref = typeof body.client_ref === 'string' && body.client_ref !== '' ? body.client_ref : null;
  const again = ref ? db.markers.find((m) => m.session_id === session.id && (m.metadata as Body | null)?.client_ref === ref) : undefined;
  if (again) return read(again);
  const pressed = ctx.now() - round_half_up(age);
  const pull = fight_at_time(ordered_pulls(db, session.id), new Date(pressed).toISOString());
  const marker: LocalRecord = {
    id: ctx.newId('marker'),
    session_id: session.id,
    video_id: null,
    fight_id: pull?.id ?? null,
    act_import_id: null,
    user_id: LOCAL_USER_ID,
    timestamp_ms: pull?.started_at ? Math.max(0, pressed - instant_ms(pull.started_at)) : 0,
    marker_type: type,
    label: keyLabel(type),
    metadata: { source: 'hotkey', client_ref: ref, pressed_at: local_now(pressed) },
    created_at: local_now(ctx.now())
  };
  db.markers.push(marker);
  return wrote(marker);
}

function markers_routes(db: LocalDatabase, session: LocalSession, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  if (rest.length === 0 && req.method === 'GET') {
    return read(db.markers.filter((m) => m.session_id === session.id).sort((a, b) => Number(a.timestamp_ms) - Number(b.timestamp_ms)));
  }
  if (rest.length === 0 && req.method === 'POST') return add_marker(db, session, req.body, ctx);
  if (rest.length === 1 && rest[0] === 'live' && req.method === 'POST') return add_live_marker(db, session, req.body, ctx);
  if (rest.length === 1 && req.method === 'DELETE') {
    const marker = db.markers.find((m) => m.id === rest[0] && m.session_id === session.id);
    if (!marker) throw new LocalModeError(404, 'Marker not found');
    if (marker.act_import_id) throw new LocalModeError(400, 'Imported markers belong to their ACT import — re-import to change them');
    db.markers = db.markers.filter((m) => m !== marker);
    return wrote({ deleted: true });
  }
  throw new LocalModeError(404, SESSION_NOT_HERE);
}

const comment_view = (c: LocalRecord) => ({ ...c, edited_at: c.edited_at ?? null });

function add_comment(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const text = trimmed(body.body);
  if (text === '') throw new LocalModeError(400, 'Comment body is required');
  let parent: unknown = null;
  if (given(body, 'parent_id')) {
    const found = db.comments.find((c) => c.id === body.parent_id && c.session_id === session.id);
    if (!found) throw new LocalModeError(404, 'The comment being replied to is not in this session');
    if (found.parent_id) throw new LocalModeError(400, 'Replies are one level deep: reply to the first comment of the thread');
    parent = found.id;
  }
  const now = local_now(ctx.now());
  const comment: LocalRecord = {
    id: ctx.newId('comment'),
    session_id: session.id,
    user_id: LOCAL_USER_ID,
    parent_id: parent,
    timestamp_ms: Math.max(0, moment(body)),
    body: text,
    created_at: now,
    updated_at: now,
    edited_at: null
  };
  db.comments.push(comment);
  return wrote(comment);
}

function edit_comment(comment: LocalRecord, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (comment.user_id !== LOCAL_USER_ID) throw new LocalModeError(403, 'Only the author can edit this comment');
  if (Object.hasOwn(body, 'body') && body.body === null) throw new LocalModeError(400, 'body cannot be null');
  if (Object.hasOwn(body, 'timestamp_ms') && body.timestamp_ms === null) throw new LocalModeError(400, 'timestamp_ms cannot be null');
  if (!has(body, 'body') && !has(body, 'timestamp_ms')) throw new LocalModeError(400, 'Nothing to update');
  const text = has(body, 'body') ? trimmed(body.body) : String(comment.body ?? '');
  if (text === '') throw new LocalModeError(400, 'Comment body cannot be empty');
  const at = has(body, 'timestamp_ms') ? Math.max(0, moment(body)) : comment.timestamp_ms;
  const now = local_now(ctx.now());
  if (text !== comment.body || at !== comment.timestamp_ms) comment.edited_at = now;
  Object.assign(comment, { body: text, timestamp_ms: at, updated_at: now });
  return wrote(comment_view(comment));
}

function delete_comment(db: LocalDatabase, comment: LocalRecord): RouteResult {
  const gone = new Set<unknown>([comment.id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const c of db.comments) {
      if (!gone.has(c.id) && gone.has(c.parent_id)) {
        gone.add(c.id);
        grew = true;
      }
    }
  }
  db.comments = db.comments.filter((c) => !gone.has(c.id));
  return wrote({ deleted: true, replies_deleted: gone.size - 1 });
}

const COMMENT_NOT_HERE = 'Comment endpoint not implemented locally.';

function comments_routes(db: LocalDatabase, session: LocalSession, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  if (rest.length === 0) {
    if (req.method === 'GET') {
      const list = db.comments
        .filter((c) => c.session_id === session.id)
        .sort((a, b) => Number(a.timestamp_ms) - Number(b.timestamp_ms) || instant_ms(a.created_at) - instant_ms(b.created_at));
      return read(list.map(comment_view));
    }
    if (req.method === 'POST') return add_comment(db, session, req.body, ctx);
    throw new LocalModeError(404, COMMENT_NOT_HERE);
  }
  const comment = db.comments.find((c) => c.id === rest[0] && c.session_id === session.id);
  if (!comment) throw new LocalModeError(404, 'Comment not found');
  if (rest.length === 1 && req.method === 'PATCH') return edit_comment(comment, req.body, ctx);
  if (rest.length === 1 && req.method === 'DELETE') return delete_comment(db, comment);
  throw new LocalModeError(404, COMMENT_NOT_HERE);
}

const SESSION_NOT_HERE = 'Session endpoint not implemented locally.';

export const sessions_family: FamilyHandler = (db, req, ctx) => {
  const id = req.segments[1];
  if (id === undefined) throw new LocalModeError(404, 'Session not found.');
  const session = find_session(db, id);
  const [, , sub, ...rest] = req.segments;
  const { method } = req;
  if (sub === undefined) {
    if (method === 'GET') return read_session(db, session, ctx);
    if (method === 'PATCH') return change_session(db, session, req.body, ctx);
    if (method === 'DELETE') {
      remove_session(db, session.id);
      return wrote({ deleted: true });
    }
    throw new LocalModeError(404, SESSION_NOT_HERE);
  }
  switch (sub) {
    case 'videos':
      return videos_routes(db, session, rest, req, ctx);
    case 'pulls':
      return pulls_routes(db, session, rest, req, ctx);
    case 'comments':
      return comments_routes(db, session, rest, req, ctx);
    case 'markers':
      return markers_routes(db, session, rest, req, ctx);
    case 'act-imports':
      return act_import_routes(db, session, rest, req, ctx);
    case 'documents':
      if (rest.length === 0 && method === 'GET') return session_documents(db, session);
      break;
    case 'act-sync-points':
      if (rest.length === 0 && method === 'GET') return read(act_sync_points(db, session));
  }
  throw new LocalModeError(404, SESSION_NOT_HERE);
};

