/** Groups: the list and the games, making, reading, changing, disbanding and leaving a group, its
 * summary with tier progress, the roster, the hand-over, and pending invites. The local user is the
 * only account, so no member is ever added and invites stay pending. */
import { availability_routes } from './availability';
import { instant_ms, local_now, type RouteContext } from './clock';
import { encounter_order, LOCAL_USER_ID, type LocalDatabase, type LocalGroup, type LocalRecord, type LocalSession } from './database';
import { group_documents_routes } from './documents';
import { LocalModeError } from './errors';
import { find_group, group_view, members_of, pending_invites_of, set_group_list, vocabulary_of_group } from './lookups';
import type { FamilyHandler, RouteRequest, RouteResult } from './routing';
import { group_sessions, group_sessions_routes, remove_sessions } from './sessions';
import { body_object, copy_of, has, read, trimmed, wrote, type Body } from './values';

const NEW_GROUP_STORAGE_BYTES = 250_000_000_000;
const MAX_AUTO_DELETE_DAYS = 3650;
const MAX_NAME_CODE_POINTS = 64;

function detail(db: LocalDatabase, group: LocalGroup) {
  return { group: group_view(db, group), members: members_of(db, group.id), invites: pending_invites_of(db, group.id) };
}

function new_group(db: LocalDatabase, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const key = trimmed(body.game_key) || 'generic';
  const game = db.games.find((g) => g.key === key);
  if (!game) throw new LocalModeError(400, `Unknown game "${key}".`);
  const name = trimmed(body.name);
  if (name === '') throw new LocalModeError(400, 'Name is required.');
  const first = db.encounters.filter((e) => e.game_key === key).sort(encounter_order)[0];
  const now = local_now(ctx.now());
  const group: LocalGroup = {
    id: ctx.newId('group'),
    owner_id: LOCAL_USER_ID,
    game_key: key,
    name,
    description: trimmed(body.description) || null,
    storage_used_bytes: 0,
    storage_limit_bytes: NEW_GROUP_STORAGE_BYTES,
    auto_delete_after_days: null,
    active_encounter_key: first?.key ?? null,
    active_tier_key: first?.tier_key ?? null,
    role: 'owner',
    member_count: 1,
    game: copy_of(game),
    created_at: now,
    updated_at: now
  };
  db.groups.unshift(group);
  set_group_list(db.members, group.id, [
    { user_id: LOCAL_USER_ID, character_name: db.user.username, username: db.user.username, email: db.user.email, role: 'owner', joined_at: now }
  ]);
  set_group_list(db.invites, group.id, []);
  set_group_list(db.availability, group.id, []);
  set_group_list(db.availabilityExceptions, group.id, []);
  return wrote(group_view(db, group));
}

function change_group(db: LocalDatabase, group: LocalGroup, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  if (has(body, 'name') && trimmed(body.name) === '') throw new LocalModeError(400, 'Name cannot be empty');
  const days = body.auto_delete_after_days;
  if (days !== null && days !== undefined) {
    if (!Number.isInteger(days)) throw new LocalModeError(400, 'auto_delete_after_days must be a whole number of days');
    if ((days as number) > MAX_AUTO_DELETE_DAYS) {
      throw new LocalModeError(400, `auto_delete_after_days must be at most ${MAX_AUTO_DELETE_DAYS} (null keeps everything)`);
    }
  }
  if (has(body, 'auto_delete_after_days')) group.auto_delete_after_days = typeof days === 'number' && days > 0 ? days : null;
  if (has(body, 'name')) group.name = trimmed(body.name);
  if (has(body, 'description')) group.description = body.description as string | null;
  if (has(body, 'active_encounter_key')) {
    group.active_encounter_key = body.active_encounter_key as string | null;
    const encounter = db.encounters.find((e) => e.key === body.active_encounter_key);
    if (encounter) group.active_tier_key = encounter.tier_key;
  }
  if (has(body, 'active_tier_key')) group.active_tier_key = body.active_tier_key as string | null;
  group.updated_at = local_now(ctx.now());
  return wrote(group_view(db, group));
}

/** Takes a group out of local mode with everything that belongs to it, so nothing is left that
 * would open into "Group not found.". Disbanding and leaving both end here. */
function remove_group(db: LocalDatabase, group: LocalGroup): void {
  remove_sessions(db, db.sessions.filter((s) => s.group_id === group.id).map((s) => s.id));
  const documents = new Set(db.documents.filter((d) => d.group_id === group.id).map((d) => d.id));
  db.documents = db.documents.filter((d) => !documents.has(d.id));
  db.documentRevisions = db.documentRevisions.filter((r) => !documents.has(r.document_id));
  db.groups = db.groups.filter((g) => g !== group);
  for (const map of [db.members, db.invites, db.availability, db.availabilityExceptions]) {
    if (Object.hasOwn(map, group.id)) delete (map as Record<string, unknown>)[group.id];
  }
}

function disband(db: LocalDatabase, group: LocalGroup): RouteResult {
  if (group.role !== 'owner') throw new LocalModeError(403, `Only the owner can disband this ${vocabulary_of_group(group).group}`);
  remove_group(db, group);
  return wrote({ disbanded: true });
}

function leave(db: LocalDatabase, group: LocalGroup): RouteResult {
  if (group.owner_id === LOCAL_USER_ID) {
    throw new LocalModeError(
      409,
      `The owner cannot leave. Transfer ownership to another member first, or disband the ${vocabulary_of_group(group).group}`
    );
  }
  // The local user is the only account: once it leaves, nobody here can reach the group again.
  remove_group(db, group);
  return wrote({ left: true });
}

function change_member(db: LocalDatabase, group: LocalGroup, userId: string, raw: unknown): RouteResult {
  const body = body_object(raw);
  const vocab = vocabulary_of_group(group);
  const roster = members_of(db, group.id);
  const member = roster.find((m) => m.user_id === userId);
  if (!member) throw new LocalModeError(404, `That account is not on this ${vocab.group}'s roster`);
  let name: string | null | undefined;
  if (has(body, 'character_name')) {
    if (member.user_id !== LOCAL_USER_ID && group.owner_id !== LOCAL_USER_ID) {
      throw new LocalModeError(403, `Only the owner can change another member's ${vocab.member_name}`);
    }
    name = trimmed(body.character_name) || null;
    if (name !== null && [...name].length > MAX_NAME_CODE_POINTS) {
      throw new LocalModeError(400, `A ${vocab.member_name} can be at most ${MAX_NAME_CODE_POINTS} characters`);
    }
    const folded = name?.toLowerCase();
    if (folded !== undefined && roster.some((m) => m !== member && trimmed(m.character_name).toLowerCase() === folded)) {
      throw new LocalModeError(409, `That ${vocab.member_name} is already in use in this ${vocab.group}`);
    }
  }
  let role: string | undefined;
  if (has(body, 'role')) {
    if (!['manager', 'caller', 'member'].includes(body.role as string)) {
      throw new LocalModeError(400, 'Only manager, caller and member roles are editable');
    }
    role = body.role as string;
  }
  if (name !== undefined) member.character_name = name;
  // The owner stays the owner; handing over is its own route.
  if (role !== undefined && member.role !== 'owner') member.role = role;
  return wrote(detail(db, group));
}

function hand_over(db: LocalDatabase, group: LocalGroup, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const vocab = vocabulary_of_group(group);
  if (group.owner_id !== LOCAL_USER_ID) throw new LocalModeError(403, 'Only the owner can transfer ownership');
  if (body.user_id === LOCAL_USER_ID) throw new LocalModeError(400, `You already own this ${vocab.group}`);
  const roster = members_of(db, group.id);
  const heir = roster.find((m) => m.user_id === body.user_id);
  if (!heir) throw new LocalModeError(404, `That account is not on this ${vocab.group}'s roster`);
  heir.role = 'owner';
  const me = roster.find((m) => m.user_id === LOCAL_USER_ID);
  if (me) me.role = 'manager';
  group.owner_id = heir.user_id;
  group.role = 'manager';
  group.updated_at = local_now(ctx.now());
  return wrote(group_view(db, group));
}

const planned_ms = (s: LocalSession) => instant_ms(s.scheduled_for || s.created_at);
const brief = (s: LocalSession | undefined) =>
  s ? { id: s.id, title: s.title, scheduled_for: s.scheduled_for, ended_at: s.ended_at, created_at: s.created_at } : null;
const start_of = (p: LocalRecord) => (p.started_at || p.created_at) as string;

function summary(db: LocalDatabase, group: LocalGroup, ctx: RouteContext): RouteResult {
  const now = ctx.now();
  const sessions = group_sessions(db, group.id);
  // Sorted latest first, so the last one at or before now and the soonest after are at the seam.
  const past = sessions.filter((s) => planned_ms(s) <= now);
  const future = sessions.filter((s) => planned_ms(s) > now);
  const ids = new Set(sessions.map((s) => s.id));
  const byEncounter = new Map<string, LocalRecord[]>();
  for (const p of db.pulls) {
    if (!ids.has(p.session_id as string) || typeof p.encounter_key !== 'string' || p.encounter_key === '') continue;
    const list = byEncounter.get(p.encounter_key) ?? [];
    list.push(p);
    byEncounter.set(p.encounter_key, list);
  }
  const at = local_now(now);
  const progress = db.encounters
    .filter((e) => e.game_key === group.game_key && byEncounter.has(e.key))
    .sort(encounter_order)
    .map((e) => {
      const pulls = byEncounter.get(e.key)!;
      const hp = pulls.map((p) => p.boss_hp_remaining_pct).filter((v): v is number => typeof v === 'number' && Number.isFinite(v));
      const phased = pulls.filter((p) => p.phase_reached_key);
      const clears = pulls.filter((p) => p.status === 'clear');
      const earliest = (list: LocalRecord[]) => list.reduce<string | null>((b, p) => (b === null || instant_ms(start_of(p)) < instant_ms(b) ? start_of(p) : b), null);
      const latest = pulls.reduce<string | null>((b, p) => (b === null || instant_ms(start_of(p)) > instant_ms(b) ? start_of(p) : b), null);
      return {
        group_id: group.id,
        encounter_key: e.key,
        best_boss_hp_pct: hp.length > 0 ? Math.min(...hp) : null,
        best_phase_key: phased.length > 0 ? phased[phased.length - 1].phase_reached_key : null,
        total_pulls: pulls.length,
        total_clears: clears.length,
        first_clear_at: earliest(clears),
        last_pull_at: latest,
        updated_at: at,
        encounter_short_name: e.short_name,
        encounter_display_name: e.display_name,
        tier_key: e.tier_key,
        tier_display_name: e.tier_display_name,
        tier_sort_order: e.tier_sort_order,
        encounter_sort_order: e.encounter_sort_order,
        enrage_seconds: e.enrage_seconds
      };
    });
  return read({
    group: group_view(db, group),
    progress,
    active_encounter: db.encounters.find((e) => e.key === group.active_encounter_key) ?? null,
    last_session: brief(past[0]),
    next_session: brief(future[future.length - 1])
  });
}

function invites_routes(db: LocalDatabase, group: LocalGroup, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  const pending = pending_invites_of(db, group.id);
  if (rest.length === 0 && req.method === 'GET') {
    return read([...pending].sort((a, b) => instant_ms(b.created_at) - instant_ms(a.created_at)));
  }
  if (rest.length === 0 && req.method === 'POST') {
    const body: Body = body_object(req.body);
    const invite: LocalRecord = {
      id: ctx.newId('invite'),
      group_id: group.id,
      inviter_user_id: LOCAL_USER_ID,
      // The add-member dialog sends the service's `email` / `username`; both spellings are read.
      invitee_email: trimmed(body.invitee_email) || trimmed(body.email) || null,
      invitee_username: trimmed(body.invitee_username) || trimmed(body.username) || null,
      invitee_user_id: null,
      role: body.role ?? 'member',
      status: 'pending',
      created_at: local_now(ctx.now()),
      accepted_at: null
    };
    if (!invite.invitee_email && !invite.invitee_username) throw new LocalModeError(400, 'Invite target is required.');
    set_group_list(db.invites, group.id, [invite, ...pending]);
    return wrote(invite);
  }
  if (rest.length === 1 && req.method === 'DELETE') {
    set_group_list(db.invites, group.id, pending.filter((i) => i.id !== rest[0]));
    return wrote({ deleted: true });
  }
  throw new LocalModeError(404, 'Invite endpoint not implemented locally.');
}

const GROUP_NOT_HERE = 'Group endpoint not implemented locally.';

export const groups_family: FamilyHandler = (db, req, ctx) => {
  const { method, segments } = req;
  if (segments.length === 1 && method === 'GET') {
    return read([...db.groups].sort((a, b) => instant_ms(b.created_at) - instant_ms(a.created_at)).map((g) => group_view(db, g)));
  }
  if (segments.length === 2 && segments[1] === 'games' && method === 'GET') return read(db.games);
  if (segments.length === 1 && method === 'POST') return new_group(db, req.body, ctx);
  if (segments.length === 1) throw new LocalModeError(404, GROUP_NOT_HERE);
  const group = find_group(db, segments[1]);
  const [, , sub, ...rest] = segments;
  if (sub === undefined) {
    if (method === 'GET') return read(detail(db, group));
    if (method === 'PATCH') return change_group(db, group, req.body, ctx);
    if (method === 'DELETE') return disband(db, group);
    throw new LocalModeError(404, GROUP_NOT_HERE);
  }
  if (sub === 'summary' && rest.length === 0 && method === 'GET') return summary(db, group, ctx);
  if (sub === 'sessions' && rest.length === 0) return group_sessions_routes(db, group, req, ctx);
  if (sub === 'invites') return invites_routes(db, group, rest, req, ctx);
  if (sub === 'documents') return group_documents_routes(db, group, rest, req, ctx);
  if (sub === 'availability') return availability_routes(db, group, rest, req, ctx);
  if (sub === 'members' && rest.length === 1) {
    if (method === 'DELETE' && rest[0] === 'me') return leave(db, group);
    // "me" names the local user here as it does when leaving.
    if (method === 'PATCH') return change_member(db, group, rest[0] === 'me' ? LOCAL_USER_ID : rest[0], req.body);
  }
  if (sub === 'ownership' && rest.length === 0 && method === 'POST') return hand_over(db, group, req.body, ctx);
  throw new LocalModeError(404, GROUP_NOT_HERE);
};
