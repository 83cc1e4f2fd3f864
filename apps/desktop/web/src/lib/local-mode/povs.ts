/** POVs in local mode: linked files rather than uploads. Linking, placing a POV on a pull's clock,
 * the session's sync state, and the routes under sessions/{id}/videos. */
import { placeRecording, pullEndMs, recordingOverlapsPull, takeRoot } from '$lib/shared/placement';
import type { SyncState } from '$lib/shared/format';
import { local_now, round_half_up, type RouteContext } from './clock';
import type { LocalDatabase, LocalRecord, LocalSession } from './database';
import { LocalModeError } from './errors';
import { find_pull, find_session, find_video, members_of, vocabulary_of_session } from './lookups';
import { DAY_MS, group_of_session, new_pull, ordered_pulls } from './pulls';
import type { RouteRequest, RouteResult } from './routing';
import { body_object, given, read, readable_ms, trimmed, wrote } from './values';

const LOCAL_PREFIX = 'local:';

export function local_video_key(path: string): string {
  return `${LOCAL_PREFIX}${path}`;
}

export function is_local_video_key(key: unknown): boolean {
  return typeof key === 'string' && key.startsWith(LOCAL_PREFIX);
}

export function local_video_path(key: string): string {
  return is_local_video_key(key) ? key.slice(LOCAL_PREFIX.length) : key;
}

export interface LocalVideoLink {
  sessionId: string;
  memberUserId: string;
  playerName: string;
  filePath: string;
  fileName?: string;
  sizeBytes: number;
  modifiedAt?: string | null;
  capturedAt?: string | null;
  durationMs?: number | null;
  fightId?: string | null;
  exists: boolean;
}

export interface PovOnPull {
  video: LocalRecord;
  offsetMs: number;
}

/** A POV's place on the night: its start and length; without a readable start it shows no pull by
 * time. A pull placed by time shows the POV when the POV's window overlaps the pull's. */
interface Window {
  from: number;
  duration: unknown;
}

function window_of(v: LocalRecord): Window | null {
  const from = readable_ms(v.captured_at);
  return from === null ? null : { from, duration: v.duration_ms };
}

const holds = (w: Window, pull: LocalRecord, pullStart: number) => recordingOverlapsPull(w.from, w.duration, pullStart, pullEndMs(pull, pullStart));

function pull_start(p: LocalRecord): number | null {
  return readable_ms(p.started_at || p.created_at);
}

/** A session's POVs made ready for placing on many pulls: each window worked out once, and the POVs
 * assigned by hand looked up by their pull instead of checked against every pull. */
export interface PlacedPovs {
  manual: Map<unknown, PlacedPov[]>;
  timed: PlacedPov[];
}

interface PlacedPov {
  video: LocalRecord;
  window: Window | null;
  /** Place in the given list: equal offsets keep that order. */
  index: number;
}

export function place_povs(videos: LocalRecord[]): PlacedPovs {
  const placed: PlacedPovs = { manual: new Map(), timed: [] };
  videos.forEach((video, index) => {
    const entry = { video, window: window_of(video), index };
    if (video.fight_assigned_by === 'manual') {
      const list = placed.manual.get(video.fight_id);
      if (list) list.push(entry);
      else placed.manual.set(video.fight_id, [entry]);
    } else if (entry.window !== null) {
      placed.timed.push(entry);
    }
  });
  return placed;
}

export function povs_of_placed(pull: LocalRecord, placed: PlacedPovs): PovOnPull[] {
  const start = pull_start(pull);
  if (start === null) return [];
  const mine: PlacedPov[] = [...(placed.manual.get(pull.id) ?? [])];
  for (const entry of placed.timed) if (holds(entry.window!, pull, start)) mine.push(entry);
  const offset_of = ({ video, window }: PlacedPov) => {
    if (video.sync_offset_manual === true) return Number(video.sync_offset_ms) || 0;
    return window !== null ? window.from - start : 0;
  };
  return mine
    .map((entry) => ({ entry, offsetMs: offset_of(entry) }))
    .sort((a, b) => b.offsetMs - a.offsetMs || a.entry.index - b.entry.index)
    .map(({ entry, offsetMs }) => ({ video: entry.video, offsetMs }));
}

export function povs_of_pull(pull: LocalRecord, povs: LocalRecord[]): PovOnPull[] {
  return povs_of_placed(pull, place_povs(povs));
}

export function is_sync_aligned(v: LocalRecord): boolean {
  if (v.sync_offset_manual !== true) return false;
  if (v.sync_offset_fight_id === undefined) return v.fight_assigned_by !== 'manual';
  return v.sync_offset_fight_id === (v.fight_id ?? null);
}

/** From the session's pulls (in order) and all of its POVs. */
export function sync_state_of(orderedPulls: LocalRecord[], videos: LocalRecord[]): SyncState {
  if (orderedPulls.length === 0 || videos.length < 2) return 'none';
  const placed = place_povs(videos.filter((v) => v.state === 'ready'));
  let state: SyncState = 'none';
  for (const pull of orderedPulls) {
    const seen = new Set<string>();
    const kept = povs_of_placed(pull, placed).filter(({ video }) => {
      const take = takeRoot(video as { id: string; take_of?: string | null });
      if (seen.has(take)) return false;
      seen.add(take);
      return true;
    });
    if (kept.length < 2) continue;
    // One POV is the reference: only a second unaligned one means the pull needs work.
    if (kept.filter(({ video }) => !is_sync_aligned(video)).length >= 2) return 'needs_sync';
    state = 'synced';
  }
  return state;
}

export function session_sync_state(db: LocalDatabase, sessionId: string): SyncState {
  return sync_state_of(ordered_pulls(db, sessionId), db.videos.filter((v) => v.session_id === sessionId));
}

function move_view(v: LocalRecord): LocalRecord {
  return { ...v, sync_aligned: is_sync_aligned(v), take_of: v.take_of ?? null, take_index: v.take_index ?? 0, origin: v.origin ?? 'file' };
}

export function video_view(v: LocalRecord): LocalRecord {
  const view = move_view(v);
  if (v.captured_at) Object.assign(view, { clock_offset_ms: 0, clock_offset_rtt_ms: 0 });
  return view;
}

export const FILE_MISSING_TEXT = 'Selected video file does not exist.';
export const FILE_METADATA_TEXT = 'Selected video file metadata is invalid.';

/** The checks that need no database, so a bad link fails before anything is read. */
export function check_video_link(link: LocalVideoLink): void {
  if (link.exists === false || trimmed(link.filePath) === '') throw new LocalModeError(400, FILE_MISSING_TEXT);
  if (typeof link.sizeBytes !== 'number' || !Number.isFinite(link.sizeBytes) || link.sizeBytes < 0) {
    throw new LocalModeError(400, FILE_METADATA_TEXT);
  }
}

/** Files a linked file as a new POV of the session. The pull named by fightId must be a pull of
 * that same session, so a POV can never be filed under another night's pull. */
export function register_local_video(db: LocalDatabase, link: LocalVideoLink, ctx: RouteContext): { video: LocalRecord; pull: LocalRecord | null } {
  check_video_link(link);
  const session = find_session(db, link.sessionId);
  const vocab = vocabulary_of_session(db, session.id);
  const member = members_of(db, session.group_id).find((m) => m.user_id === link.memberUserId);
  if (!member) throw new LocalModeError(404, `Player is not in this ${vocab.group}.`);
  const d = link.durationMs;
  const duration = typeof d === 'number' && Number.isFinite(d) && d > 0 ? round_half_up(d) : null;
  // A start that does not read as a time would leave the POV with no window on the night at all.
  let captured: string | null = readable_ms(link.capturedAt) !== null ? (link.capturedAt as string) : null;
  if (captured === null) {
    const modified = readable_ms(link.modifiedAt);
    captured = placeRecording({ modifiedAtMs: modified, durationMs: duration, nowMs: ctx.now() }).capturedAt;
  }
  captured ??= local_now(ctx.now());
  const named = given(link as unknown as Record<string, unknown>, 'fightId') && link.fightId !== '' ? find_pull(db, session.id, String(link.fightId)) : null;

  const video: LocalRecord = {
    id: ctx.newId('video'),
    session_id: session.id,
    uploader_id: link.memberUserId,
    player_name: trimmed(member.character_name) || link.playerName,
    s3_key: local_video_key(link.filePath),
    file_size_bytes: link.sizeBytes,
    duration_ms: duration,
    width: null,
    height: null,
    codec: null,
    state: 'ready',
    sync_offset_ms: 0,
    fight_id: named ? named.id : null,
    // A segment the user chose holds the POV whatever its recording times say.
    ...(named ? { fight_assigned_by: 'manual' } : {}),
    captured_at: captured,
    take_of: null,
    take_index: 0,
    origin: 'file',
    created_at: local_now(ctx.now())
  };
  db.videos.push(video);
  let pull = named;
  if (!pull) {
    const window = window_of(video);
    const starts = db.pulls
      .filter((p) => p.session_id === session.id)
      .map((p) => ({ p, at: pull_start(p) }))
      .filter((e): e is { p: LocalRecord; at: number } => e.at !== null)
      .sort((a, b) => a.at - b.at);
    pull = window ? (starts.find((e) => holds(window, e.p, e.at))?.p ?? null) : null;
  }
  return { video, pull };
}

function take_group(db: LocalDatabase, session: LocalSession, v: LocalRecord): LocalRecord[] {
  const take = takeRoot(v as { id: string; take_of?: string | null });
  return db.videos.filter((o) => o.session_id === session.id && takeRoot(o as { id: string; take_of?: string | null }) === take);
}

function move_video(db: LocalDatabase, session: LocalSession, v: LocalRecord, body: Record<string, unknown>): RouteResult {
  const vocab = vocabulary_of_session(db, session.id);
  const target = body.session_id;
  if (target === null) throw new LocalModeError(400, 'session_id cannot be null');
  if (typeof target !== 'string') throw new LocalModeError(400, 'session_id must be a string');
  if (Object.hasOwn(body, 'sync_offset_ms') || Object.hasOwn(body, 'fight_id') || body.split === true) {
    throw new LocalModeError(400, 'Send session_id alone: moving a POV to another session files it again there and resets its alignment');
  }
  const group = group_of_session(db, session);
  if (!group || (group.role !== 'owner' && group.role !== 'manager')) {
    throw new LocalModeError(403, `Only a manager can move a POV to another ${vocab.session}`);
  }
  if (target === session.id) return read(move_view(v));
  const to = db.sessions.find((s) => s.id === target);
  if (!to || to.group_id !== session.group_id) {
    throw new LocalModeError(
      400,
      `That ${vocab.session} is not in this ${vocab.group}. A POV moves only between ${vocab.session_plural} of its own ${vocab.group}.`
    );
  }
  for (const o of take_group(db, session, v)) {
    Object.assign(o, {
      session_id: target,
      fight_id: null,
      fight_assigned_by: 'auto',
      sync_offset_ms: 0,
      sync_offset_manual: false,
      sync_offset_fight_id: null
    });
  }
  return wrote(move_view(v));
}

function change_video(db: LocalDatabase, session: LocalSession, v: LocalRecord, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (Object.hasOwn(body, 'session_id')) return move_video(db, session, v, body);
  const offset = given(body, 'sync_offset_ms');
  const fight = given(body, 'fight_id');
  const split = given(body, 'split');
  if (!offset && !fight && !split) throw new LocalModeError(400, 'Nothing to update');
  if (fight && split) throw new LocalModeError(400, 'Send fight_id or split, not both');
  if (offset) {
    if (!Number.isInteger(body.sync_offset_ms)) throw new LocalModeError(400, 'sync_offset_ms must be a whole number of milliseconds');
    if (Math.abs(body.sync_offset_ms as number) > DAY_MS) throw new LocalModeError(400, 'That offset is further out than a day; check the units');
  }
  let target: LocalRecord | null = null;
  if (fight) {
    if (typeof body.fight_id !== 'string') throw new LocalModeError(400, 'fight_id must be a string');
    target = find_pull(db, session.id, body.fight_id);
  }
  if (split && body.split !== true) throw new LocalModeError(400, 'split must be true');

  const group = take_group(db, session, v);
  const lead = group.find((o) => !o.take_of) ?? v;
  if (split) {
    const start = lead.captured_at || lead.created_at;
    const from = readable_ms(lead.captured_at);
    const d = lead.duration_ms;
    const end = from !== null && typeof d === 'number' && Number.isFinite(d) ? local_now(from + d) : null;
    target = new_pull(db, session.id, { started_at: start, ended_at: end }, ctx);
  }
  if (target) for (const o of group) Object.assign(o, { fight_id: target.id, fight_assigned_by: 'manual' });
  if (offset) {
    for (const o of group) {
      Object.assign(o, { sync_offset_ms: body.sync_offset_ms, sync_offset_manual: true, sync_offset_fight_id: o.fight_id ?? null });
    }
  }
  return wrote(video_view(v));
}

/** Routes after sessions/{id}/videos; `rest` is what follows "videos". */
export function videos_routes(db: LocalDatabase, session: LocalSession, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  const { method } = req;
  if (rest.length === 0 && method === 'GET') {
    const list = db.videos.filter((v) => v.session_id === session.id);
    return read(list.sort((a, b) => (readable_ms(a.created_at) ?? 0) - (readable_ms(b.created_at) ?? 0)).map(video_view));
  }
  if (rest.length === 1 && rest[0] === 'initiate' && method === 'POST') {
    throw new LocalModeError(400, 'Use local video linking in local mode.');
  }
  if (rest.length === 1 && method === 'PATCH') return change_video(db, session, find_video(db, session.id, rest[0]), req.body, ctx);
  if (rest.length === 2 && rest[1] === 'status' && method === 'GET') {
    const v = find_video(db, session.id, rest[0]);
    return read({ id: v.id, state: v.state, sync_offset_ms: v.sync_offset_ms, error_message: null });
  }
  // Upload steps have nothing to do for a linked file.
  return read({ ok: true });
}

