/** The availability sheet in local mode: every member's repeating week and one-off exceptions,
 * and the local user's own week and exceptions. Dates count on the UTC calendar. */
import { local_now, type RouteContext } from './clock';
import { LOCAL_USER_ID, type LocalDatabase, type LocalGroup, type LocalRecord } from './database';
import { LocalModeError } from './errors';
import { members_of, set_group_list, vocabulary_of_group } from './lookups';
import type { RouteRequest, RouteResult } from './routing';
import { body_object, read, wrote } from './values';

const DAY_MS = 86_400_000;
const WEEK_SLOTS = 336;
const LONGEST_WINDOW_DAYS = 92;
const NOTE_MAX = 200;
const MAX_CURRENT_EXCEPTIONS = 100;
const GROUP_NOT_HERE = 'Group endpoint not implemented locally.';

const ROLE_RANK: Record<string, number> = { owner: 0, manager: 1, caller: 2 };

/** Midnight UTC of a YYYY-MM-DD that names a real calendar date, else null. */
function date_ms(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return new Date(ms).toISOString().slice(0, 10) === text ? ms : null;
}
const utc_date = (ms: number) => new Date(ms).toISOString().slice(0, 10);

function list(map: Record<string, LocalRecord[]>, groupId: string): LocalRecord[] {
  if (!Object.hasOwn(map, groupId) || !Array.isArray(map[groupId])) set_group_list(map, groupId, []);
  return map[groupId];
}

function sheet(db: LocalDatabase, group: LocalGroup, query: URLSearchParams, ctx: RouteContext): RouteResult {
  const today = Math.floor(ctx.now() / DAY_MS) * DAY_MS;
  const from = query.has('from') ? (query.get('from') as string) : utc_date(today - DAY_MS);
  const to = query.has('to') ? (query.get('to') as string) : utc_date(today + 15 * DAY_MS);
  const fromMs = date_ms(from);
  const toMs = date_ms(to);
  if (fromMs === null || toMs === null) throw new LocalModeError(400, 'A window runs from one date to another, as YYYY-MM-DD');
  if (to < from) throw new LocalModeError(400, "The window's end is before its start");
  if (Math.round((toMs - fromMs) / DAY_MS) > LONGEST_WINDOW_DAYS) {
    throw new LocalModeError(400, `Ask for at most ${LONGEST_WINDOW_DAYS} days at a time`);
  }
  const patterns = list(db.availability, group.id);
  const name = (m: { character_name: string | null; username: string }) => (typeof m.character_name === 'string' && m.character_name.trim()) || m.username;
  const rank = (role: string) => (Object.hasOwn(ROLE_RANK, role) ? ROLE_RANK[role] : 3);
  const members = [...members_of(db, group.id)]
    .sort((a, b) => rank(a.role) - rank(b.role) || name(a).localeCompare(name(b)))
    .map((m) => {
      const entry = patterns.find((p) => p.user_id === m.user_id);
      return {
        user_id: m.user_id,
        username: m.username,
        character_name: m.character_name,
        role: m.role,
        timezone: m.user_id === LOCAL_USER_ID ? (db.user.timezone ?? null) : null,
        pattern: (entry?.pattern as string | undefined) ?? null,
        pattern_updated_at: (entry?.updated_at as string | undefined) ?? null
      };
    });
  const lo = utc_date(fromMs - DAY_MS);
  const hi = utc_date(toMs + DAY_MS);
  const exceptions = list(db.availabilityExceptions, group.id)
    .filter((x) => typeof x.on_date === 'string' && x.on_date >= lo && x.on_date <= hi)
    .sort((a, b) => (a.on_date as string).localeCompare(b.on_date as string) || (a.start_slot as number) - (b.start_slot as number));
  return read({ from, to, members, exceptions });
}

function save_week(db: LocalDatabase, group: LocalGroup, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const pattern = (body.pattern === undefined || body.pattern === null ? '' : String(body.pattern)).trim();
  const chars = [...pattern];
  if (chars.length !== WEEK_SLOTS) {
    throw new LocalModeError(400, `A week is ${WEEK_SLOTS} half-hour slots, Monday first — got ${chars.length}`);
  }
  const bad = chars.find((c) => !'ufmb'.includes(c));
  if (bad !== undefined) {
    throw new LocalModeError(400, `'${bad}' is not an availability state — use u (unknown), f (free), m (maybe) or b (busy)`);
  }
  const others = list(db.availability, group.id).filter((p) => p.user_id !== LOCAL_USER_ID);
  if (chars.every((c) => c === 'u')) {
    set_group_list(db.availability, group.id, others);
    return wrote({ pattern: null, updated_at: null });
  }
  if (!db.user.timezone) {
    throw new LocalModeError(400, `Set your timezone first — the rest of the ${vocabulary_of_group(group).group} reads your week in it`);
  }
  const entry = { user_id: LOCAL_USER_ID, pattern, updated_at: local_now(ctx.now()) };
  set_group_list(db.availability, group.id, [...others, entry]);
  return wrote({ pattern, updated_at: entry.updated_at });
}

function add_exception(db: LocalDatabase, group: LocalGroup, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (date_ms(body.on_date) === null) throw new LocalModeError(400, 'An exception needs a date, as YYYY-MM-DD');
  const start = body.start_slot ?? 0;
  const end = body.end_slot ?? 48;
  if (!Number.isInteger(start) || !Number.isInteger(end) || (start as number) < 0 || (end as number) <= (start as number) || (end as number) > 96) {
    throw new LocalModeError(400, 'An exception runs from one half-hour slot to a later one, within 0..96');
  }
  const state = body.state ?? 'busy';
  if (state !== 'free' && state !== 'maybe' && state !== 'busy') {
    throw new LocalModeError(400, 'An exception is free, maybe or busy — an exception saying nothing is a deleted one');
  }
  const note = typeof body.note === 'string' && body.note.trim() !== '' ? body.note.trim() : null;
  if (note !== null && [...note].length > NOTE_MAX) throw new LocalModeError(400, `A note can be at most ${NOTE_MAX} characters`);
  const all = list(db.availabilityExceptions, group.id);
  const yesterday = utc_date(Math.floor(ctx.now() / DAY_MS) * DAY_MS - DAY_MS);
  const current = all.filter((x) => x.user_id === LOCAL_USER_ID && typeof x.on_date === 'string' && x.on_date >= yesterday);
  if (current.length >= MAX_CURRENT_EXCEPTIONS) {
    throw new LocalModeError(400, `You already have ${MAX_CURRENT_EXCEPTIONS} exceptions here — remove one first`);
  }
  const exception = {
    id: ctx.newId('availability-exception'),
    user_id: LOCAL_USER_ID,
    on_date: body.on_date as string,
    start_slot: start as number,
    end_slot: end as number,
    state,
    note,
    created_at: local_now(ctx.now())
  };
  all.push(exception);
  return wrote(exception);
}

function remove_exception(db: LocalDatabase, group: LocalGroup, id: string): RouteResult {
  const all = list(db.availabilityExceptions, group.id);
  const kept = all.filter((x) => !(x.id === id && x.user_id === LOCAL_USER_ID));
  if (kept.length === all.length) throw new LocalModeError(404, 'No exception of yours with that id');
  set_group_list(db.availabilityExceptions, group.id, kept);
  return wrote({ deleted: true });
}

/** Routes after groups/{id}/availability; the group is already found. */
export function availability_routes(db: LocalDatabase, group: LocalGroup, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  const { method } = req;
  if (rest.length === 0 && method === 'GET') return sheet(db, group, req.query, ctx);
  if (rest.length === 1 && rest[0] === 'me' && method === 'PUT') return save_week(db, group, req.body, ctx);
  if (rest.length === 2 && rest[0] === 'me' && rest[1] === 'exceptions' && method === 'POST') return add_exception(db, group, req.body, ctx);
  if (rest.length === 3 && rest[0] === 'me' && rest[1] === 'exceptions' && method === 'DELETE') return remove_exception(db, group, rest[2]);
  throw new LocalModeError(404, GROUP_NOT_HERE);
}
