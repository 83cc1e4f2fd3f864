/** ACT log imports: an import is started, fed its fights, markers, sync points, positions and
 * mechanic events, and completed. A log seen before is recognised by its hash; an unfinished import
 * of the same log is thrown away when it is started again. */
import { instant_ms, local_now, type RouteContext } from './clock';
import { LOCAL_USER_ID, type LocalDatabase, type LocalRecord, type LocalSession } from './database';
import { LocalModeError } from './errors';
import { find_act_import } from './lookups';
import { group_of_session, new_pull, remove_pulls } from './pulls';
import type { RouteRequest, RouteResult } from './routing';
import { body_object, given, list_of, read, refuse_non_finite, trimmed, wrote, type Body } from './values';

function fights_of(db: LocalDatabase, imp: LocalRecord): LocalRecord[] {
  return db.pulls.filter((p) => p.act_import_id === imp.id).sort((a, b) => Number(a.sort_order) - Number(b.sort_order));
}

function fight_index(value: unknown, key: string): number | null {
  if (value === null || value === undefined) return null;
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new LocalModeError(400, `${key} must be a whole number`);
  return Math.trunc(value);
}

/** The fight at a 1-based index, clamped to the import's fights; the last one without an index.
 * Positions and mechanic events name their fight this way (`fight_index`). */
export function fight_of_import(fights: LocalRecord[], index: number | null): LocalRecord | null {
  if (fights.length === 0) return null;
  if (index === null) return fights[fights.length - 1];
  return fights[Math.min(Math.max(index, 1), fights.length) - 1];
}

/** The fight an instant falls in (from its start to its end, both included). */
export function fight_at_time(fights: LocalRecord[], instant: unknown): LocalRecord | null {
  const t = instant_ms(instant);
  if (!Number.isFinite(t)) return null;
  for (let i = fights.length - 1; i >= 0; i--) {
    const f = fights[i];
    const start = instant_ms(f.started_at);
    const end = f.ended_at ? instant_ms(f.ended_at) : Infinity;
    if (start <= t && t <= end) return f;
  }
  return null;
}

/** The fight of a marker or sync point. Its encounter_index is the number the log reader gave the
 * encounter it was made in, and the fight records name the encounter each was read from: the
 * record goes to that fight, or to none when its encounter is no fight. A record made while no
 * encounter ran goes to the fight it falls in, if any. */
export function fight_of_record(fights: LocalRecord[], encounter: number | null, instant: unknown): LocalRecord | null {
  if (encounter === null) return fight_at_time(fights, instant);
  return fights.find((f) => f.act_encounter_index === encounter) ?? null;
}

function offset_in(fight: LocalRecord | null, instant: unknown): number {
  if (!fight || !fight.started_at) return 0;
  return Math.max(0, instant_ms(instant) - instant_ms(fight.started_at));
}

/** Removes imports and all that carries their ids. Their pulls go the way any removed pull goes:
 * markers, positions and mechanic events of those pulls with them, and no POV left pointing at one. */
export function remove_act_imports(db: LocalDatabase, ids: Iterable<string>): void {
  const gone = new Set(ids);
  if (gone.size === 0) return;
  remove_pulls(db, db.pulls.filter((p) => gone.has(p.act_import_id as string)).map((p) => p.id as string));
  const theirs = (r: LocalRecord) => gone.has(r.act_import_id as string);
  db.actImports = db.actImports.filter((a) => !gone.has(a.id as string));
  db.markers = db.markers.filter((r) => !theirs(r));
  db.syncPoints = db.syncPoints.filter((r) => !theirs(r));
  db.positions = db.positions.filter((r) => !theirs(r));
  db.mechanicEvents = db.mechanicEvents.filter((r) => !theirs(r));
}

function initiate(db: LocalDatabase, session: LocalSession, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const hash = trimmed(body.source_hash);
  const earlier = hash === '' ? undefined : db.actImports.find((a) => a.session_id === session.id && a.source_hash === hash);
  if (earlier?.completed_at) return read({ import: earlier, already_imported: true });
  if (earlier) remove_act_imports(db, [earlier.id as string]);
  const imp: LocalRecord = {
    id: ctx.newId('act'),
    group_id: session.group_id,
    session_id: session.id,
    uploaded_by: LOCAL_USER_ID,
    filename: trimmed(body.filename) || 'act.log',
    source_type: trimmed(body.source_type) || 'manual',
    source_hash: hash || ctx.newId('hash'),
    encounter_count: 0,
    fight_count: 0,
    marker_count: 0,
    sync_point_count: 0,
    created_at: local_now(ctx.now()),
    completed_at: null
  };
  db.actImports.push(imp);
  return wrote({ import: imp, already_imported: false });
}

/** The encounter a fight of the log was against: one of the group's game whose name its title
 * carries (the title holds the bosses' names). Never the group's current encounter on a guess: a
 * log of another fight would then read as that one. */
function encounter_of_fight(db: LocalDatabase, session: LocalSession, title: unknown): string | null {
  const game = group_of_session(db, session)?.game_key;
  const text = typeof title === 'string' ? title.toLocaleLowerCase() : '';
  if (!game || text === '') return null;
  const named = db.encounters.filter((e) => e.game_key === game && e.display_name && text.includes(e.display_name.toLocaleLowerCase()));
  // The longest name wins ("Dancing Green" over a shorter name inside it).
  named.sort((a, b) => b.display_name.length - a.display_name.length);
  return named[0]?.key ?? null;
}

/** A fight's outcome from the log's own clear and wipe marks on it; a fight with neither keeps none. */
function outcome_of_fight(db: LocalDatabase, fight: LocalRecord): string | null {
  const types = new Set(db.markers.filter((m) => m.fight_id === fight.id).map((m) => m.marker_type));
  return types.has('clear') ? 'clear' : types.has('wipe') ? 'wipe' : null;
}

function add_fights(db: LocalDatabase, session: LocalSession, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  const fights = list_of(body.fights).map(body_object);
  for (const fight of fights) refuse_non_finite(fight, ['encounter_index']);
  for (const fight of fights) {
    const pull = new_pull(
      db,
      session.id,
      {
        title: fight.title,
        started_at: fight.started_at,
        ended_at: fight.ended_at,
        encounter_key: encounter_of_fight(db, session, fight.title),
        source: 'act',
        act_import_id: imp.id
      },
      ctx
    );
    if (given(fight, 'zone_id')) pull.territory_id = fight.zone_id;
    if (given(fight, 'zone_name')) pull.territory_name = fight.zone_name;
    const encounter_index = fight_index(fight.encounter_index, 'encounter_index');
    if (encounter_index !== null) pull.act_encounter_index = encounter_index;
  }
  imp.fight_count = fights_of(db, imp).length;
  return wrote({ inserted: imp.fight_count });
}

const or_null = (o: Body, key: string) => (given(o, key) ? o[key] : null);

function add_markers(db: LocalDatabase, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  const items = list_of(body.markers).map(body_object);
  for (const m of items) refuse_non_finite(m, ['encounter_index']);
  // Replacing a list writes all of its pages again: a first upload, with nothing of this import to
  // replace, only appends (a night's markers are thousands beside the session's others).
  if (body.replace_existing === true && db.markers.some((m) => m.act_import_id === imp.id)) db.markers = db.markers.filter((m) => m.act_import_id !== imp.id);
  const fights = fights_of(db, imp);
  const now = local_now(ctx.now());
  for (const m of items) {
    const fight = fight_of_record(fights, fight_index(m.encounter_index, 'encounter_index'), m.timestamp);
    const own = body_object(m.metadata);
    db.markers.push({
      id: ctx.newId('marker'),
      session_id: imp.session_id,
      video_id: null,
      fight_id: fight?.id ?? null,
      act_import_id: imp.id,
      user_id: LOCAL_USER_ID,
      timestamp_ms: offset_in(fight, m.timestamp),
      marker_type: m.marker_type,
      label: m.label,
      metadata: {
        kind: m.kind,
        confidence: m.confidence,
        source_id: or_null(m, 'source_id'),
        source_name: or_null(m, 'source_name'),
        target_id: or_null(m, 'target_id'),
        target_name: or_null(m, 'target_name'),
        ...own
      },
      created_at: now
    });
  }
  imp.marker_count = db.markers.filter((m) => m.act_import_id === imp.id).length;
  return wrote({ inserted: items.length });
}

function add_sync_points(db: LocalDatabase, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  const items = list_of(body.sync_points).map(body_object);
  for (const s of items) fight_index(s.encounter_index, 'encounter_index');
  if (body.replace_existing === true && db.syncPoints.some((s) => s.act_import_id === imp.id)) db.syncPoints = db.syncPoints.filter((s) => s.act_import_id !== imp.id);
  const fights = fights_of(db, imp);
  const now = local_now(ctx.now());
  for (const s of items) {
    const index = fight_index(s.encounter_index, 'encounter_index');
    const fight = fight_of_record(fights, index, s.timestamp);
    db.syncPoints.push({
      id: ctx.newId('sync'),
      session_id: imp.session_id,
      act_import_id: imp.id,
      fight_id: fight?.id ?? null,
      encounter_index: index,
      occurred_at: s.timestamp,
      timestamp_ms: instant_ms(s.timestamp),
      fight_offset_ms: fight ? offset_in(fight, s.timestamp) : null,
      kind: s.kind,
      label: s.label,
      confidence: s.confidence,
      source_id: or_null(s, 'source_id'),
      source_name: or_null(s, 'source_name'),
      target_id: or_null(s, 'target_id'),
      target_name: or_null(s, 'target_name'),
      ability_id: or_null(s, 'ability_id'),
      ability_name: or_null(s, 'ability_name'),
      metadata: null,
      created_at: now
    });
  }
  imp.sync_point_count = db.syncPoints.filter((s) => s.act_import_id === imp.id).length;
  return wrote({ inserted: items.length });
}

const POSITION_NUMBERS = ['fight_index', 'fight_offset_ms', 'x', 'y', 'z', 'heading'];
const EVENT_NUMBERS = ['fight_index', 'fight_offset_ms', 'duration_ms', 'source_x', 'source_y', 'target_x', 'target_y'];

/** Positions and mechanic events: each needs a fight, and one without is dropped uncounted. */
function add_per_fight(
  db: LocalDatabase,
  imp: LocalRecord,
  items: Body[],
  list: 'positions' | 'mechanicEvents',
  numbers: string[],
  replace: boolean,
  make: (item: Body, fight: LocalRecord) => LocalRecord
): number {
  for (const item of items) refuse_non_finite(item, numbers);
  if (replace && db[list].some((r) => r.act_import_id === imp.id)) db[list] = db[list].filter((r) => r.act_import_id !== imp.id);
  const fights = fights_of(db, imp);
  let inserted = 0;
  for (const item of items) {
    const fight = fight_of_import(fights, fight_index(item.fight_index, 'fight_index'));
    if (!fight) continue;
    db[list].push(make(item, fight));
    inserted++;
  }
  return inserted;
}

function add_positions(db: LocalDatabase, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  const now = local_now(ctx.now());
  const inserted = add_per_fight(db, imp, list_of(body.samples).map(body_object), 'positions', POSITION_NUMBERS, body.replace_existing === true, (s, fight) => ({
    id: ctx.newId('pos'),
    session_id: imp.session_id,
    fight_id: fight.id,
    act_import_id: imp.id,
    actor_id: s.actor_id,
    actor_name: s.actor_name,
    actor_kind: s.actor_kind,
    group_member_id: null,
    fight_offset_ms: s.fight_offset_ms,
    x: s.x,
    y: s.y,
    z: or_null(s, 'z'),
    heading: or_null(s, 'heading'),
    created_at: now
  }));
  return wrote({ inserted });
}

function add_mechanic_events(db: LocalDatabase, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  const now = local_now(ctx.now());
  const keys = ['ability_id', 'ability_name', 'source_actor_id', 'source_actor_name', 'target_actor_id', 'target_actor_name', 'source_x', 'source_y', 'target_x', 'target_y', 'metadata'];
  const inserted = add_per_fight(db, imp, list_of(body.events).map(body_object), 'mechanicEvents', EVENT_NUMBERS, body.replace_existing === true, (e, fight) => {
    const event: LocalRecord = {
      id: ctx.newId('mech'),
      session_id: imp.session_id,
      fight_id: fight.id,
      act_import_id: imp.id,
      mechanic_kind: given(e, 'mechanic_kind') ? e.mechanic_kind : 'ignore',
      fight_offset_ms: e.fight_offset_ms,
      duration_ms: given(e, 'duration_ms') ? e.duration_ms : 0
    };
    for (const key of keys) event[key] = or_null(e, key);
    event.created_at = now;
    return event;
  });
  return wrote({ inserted, skipped: 0 });
}

function complete(db: LocalDatabase, imp: LocalRecord, body: Body, ctx: RouteContext): RouteResult {
  refuse_non_finite(body, ['encounter_count']);
  if (given(body, 'encounter_count')) imp.encounter_count = body.encounter_count;
  const fights = fights_of(db, imp);
  for (const f of fights) if (f.status === null || f.status === undefined) f.status = outcome_of_fight(db, f);
  imp.fight_count = fights.length;
  imp.marker_count = db.markers.filter((m) => m.act_import_id === imp.id).length;
  imp.sync_point_count = db.syncPoints.filter((s) => s.act_import_id === imp.id).length;
  imp.completed_at = local_now(ctx.now());
  return wrote({
    import: imp,
    fights: fights.map((p) => ({
      id: p.id,
      session_id: p.session_id,
      act_import_id: p.act_import_id,
      title: p.title,
      sort_order: p.sort_order,
      started_at: p.started_at,
      ended_at: p.ended_at,
      source: p.source,
      created_at: p.created_at
    })),
    marker_count: imp.marker_count,
    sync_point_count: imp.sync_point_count
  });
}

export function act_sync_points(db: LocalDatabase, session: LocalSession): LocalRecord[] {
  return db.syncPoints.filter((s) => s.session_id === session.id);
}

const STEPS: Record<string, (db: LocalDatabase, session: LocalSession, imp: LocalRecord, body: Body, ctx: RouteContext) => RouteResult> = {
  fights: (db, session, imp, body, ctx) => add_fights(db, session, imp, body, ctx),
  markers: (db, _s, imp, body, ctx) => add_markers(db, imp, body, ctx),
  'sync-points': (db, _s, imp, body, ctx) => add_sync_points(db, imp, body, ctx),
  positions: (db, _s, imp, body, ctx) => add_positions(db, imp, body, ctx),
  'mechanic-events': (db, _s, imp, body, ctx) => add_mechanic_events(db, imp, body, ctx),
  complete: (db, _s, imp, body, ctx) => complete(db, imp, body, ctx)
};

/** Routes after sessions/{id}/act-imports; `rest` is what follows "act-imports". */
export function act_import_routes(db: LocalDatabase, session: LocalSession, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  if (req.method === 'POST' && rest.length === 1 && rest[0] === 'initiate') return initiate(db, session, req.body, ctx);
  if (rest.length === 0) throw new LocalModeError(404, 'ACT import not found.');
  const imp = find_act_import(db, session.id, rest[0]);
  const step = rest.length === 2 && req.method === 'POST' && Object.hasOwn(STEPS, rest[1]) ? STEPS[rest[1]] : undefined;
  if (!step) throw new LocalModeError(404, 'ACT import endpoint not implemented locally.');
  return step(db, session, imp, body_object(req.body), ctx);
}
