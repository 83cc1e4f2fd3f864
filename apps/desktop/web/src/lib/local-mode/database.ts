/** The local database: one JSON document holding every record local mode keeps, its seed for a
 * fresh profile, and the repair applied on every read. */
import { local_now } from './clock';
import type { Game, GameCapabilities, GameVocabulary } from '$lib/shared/vocabulary';

export const DATABASE_VERSION = 1;
export const LOCAL_USER_ID = 'local-user';
export const SEED_GROUP_ID = 'local-static';
/** A reserved domain: the address looks real but can never reach anybody. */
export const LOCAL_USER_EMAIL = 'local.player@lorvek.invalid';

/** A game as local mode keeps it: the service's game record with every field it answers with. */
export interface LocalGame extends Game {
  display_name: string;
  group_label: string;
  vocabulary: Partial<GameVocabulary>;
  capabilities: Partial<GameCapabilities>;
  default_process_hint: string | null;
}

export interface LocalUser {
  id: string;
  email: string;
  username: string;
  avatar_url: null;
  timezone: string | null;
  created_at: string;
  [key: string]: unknown;
}

export interface PhaseDefinition {
  key: string;
  name: string;
  ends_at_hp_pct: number;
}

export interface LocalEncounter {
  game_key: string;
  key: string;
  display_name: string;
  short_name: string;
  tier_key: string;
  tier_display_name: string;
  tier_sort_order: number;
  encounter_sort_order: number;
  content_type: 'savage' | 'ultimate';
  enrage_seconds: number | null;
  phase_definitions: PhaseDefinition[];
  created_at: string;
  updated_at: string;
}

export interface LocalGroup {
  id: string;
  owner_id: string;
  game_key: string;
  name: string;
  description: string | null;
  storage_used_bytes: number;
  storage_limit_bytes: number;
  auto_delete_after_days: number | null;
  active_encounter_key: string | null;
  active_tier_key: string | null;
  role: string;
  member_count: number;
  game: LocalGame;
  created_at: string;
  updated_at: string;
  [key: string]: unknown;
}

export interface LocalMember {
  user_id: string;
  character_name: string | null;
  username: string;
  email: string;
  role: string;
  joined_at: string;
  [key: string]: unknown;
}

export interface LocalSession {
  id: string;
  group_id: string;
  owner_id: string;
  title: string;
  game_key: string;
  description: string | null;
  is_public: boolean;
  share_token: null;
  sync_state: string;
  scheduled_for: string;
  started_at: string | null;
  ended_at: string | null;
  started_at_source: string;
  ended_at_source: string;
  primary_act_import_id: string | null;
  created_at: string;
  updated_at: string;
  [key: string]: unknown;
}

/** A stored record that a later family owns; the core only needs it to be an object. */
export type LocalRecord = Record<string, unknown>;

export interface LocalDatabase {
  version: 1;
  user: LocalUser;
  games: LocalGame[];
  encounters: LocalEncounter[];
  groups: LocalGroup[];
  members: Record<string, LocalMember[]>;
  invites: Record<string, LocalRecord[]>;
  availability: Record<string, LocalRecord[]>;
  availabilityExceptions: Record<string, LocalRecord[]>;
  documents: LocalRecord[];
  documentRevisions: LocalRecord[];
  sessions: LocalSession[];
  pulls: LocalRecord[];
  markers: LocalRecord[];
  syncPoints: LocalRecord[];
  comments: LocalRecord[];
  videos: LocalRecord[];
  actImports: LocalRecord[];
  positions: LocalRecord[];
  mechanicEvents: LocalRecord[];
}

export const MAP_KEYS = ['members', 'invites', 'availability', 'availabilityExceptions'] as const;
export const LIST_KEYS = [
  'documents',
  'documentRevisions',
  'sessions',
  'pulls',
  'markers',
  'syncPoints',
  'comments',
  'videos',
  'actImports',
  'positions',
  'mechanicEvents'
] as const;

export function builtin_games(): LocalGame[] {
  return [
    {
      key: 'ffxiv',
      display_name: 'Final Fantasy XIV',
      group_label: 'Static',
      vocabulary: {
        group: 'static',
        group_plural: 'statics',
        session: 'raid night',
        session_plural: 'raid nights',
        segment: 'pull',
        segment_plural: 'pulls',
        roster_unit: 'job',
        content_noun: 'encounter',
        member_name: 'character name'
      },
      capabilities: {
        has_content_catalog: true,
        has_arena: true,
        has_positions: true,
        has_parse_integration: true,
        has_phases: true,
        parse_provider: 'fflogs',
        event_sources: ['logfile', 'websocket'],
        marker_types: ['death', 'ability', 'phase', 'pull', 'wipe', 'clear', 'custom'],
        segment_statuses: ['clear', 'wipe', 'reset', 'mid_pull_restart'],
        success_statuses: ['clear']
      },
      default_process_hint: 'ffxiv_dx11.exe'
    },
    {
      key: 'generic',
      display_name: 'Other game',
      group_label: 'Group',
      vocabulary: {
        group: 'group',
        group_plural: 'groups',
        session: 'session',
        session_plural: 'sessions',
        segment: 'attempt',
        segment_plural: 'attempts',
        roster_unit: 'player',
        content_noun: 'activity',
        member_name: 'in-game name'
      },
      capabilities: {
        has_content_catalog: false,
        has_arena: false,
        has_positions: false,
        has_parse_integration: false,
        has_phases: false,
        parse_provider: null,
        event_sources: [],
        marker_types: ['start', 'end', 'death', 'highlight', 'mistake', 'note', 'custom'],
        segment_statuses: ['success', 'failure', 'incomplete'],
        success_statuses: ['success']
      },
      default_process_hint: null
    }
  ];
}

type CatalogueRow = [
  key: string,
  display_name: string,
  short_name: string,
  tier_key: string,
  tier_display_name: string,
  tier_sort_order: number,
  encounter_sort_order: number,
  content_type: 'savage' | 'ultimate',
  enrage_seconds: number | null,
  phases: [string, string, number][]
];

const CATALOGUE: CatalogueRow[] = [
  ['m5s', 'Dancing Green', 'M5S', 'aac_savage_s1', 'Arcadion Savage', 100, 1, 'savage', 600,
    [['p1', 'P1', 70], ['p2', 'P2', 35], ['p3', 'P3', 0]]],
  ['m6s', 'Sugar Riot', 'M6S', 'aac_savage_s1', 'Arcadion Savage', 100, 2, 'savage', 660,
    [['p1', 'P1', 65], ['p2', 'P2', 30], ['p3', 'P3', 0]]],
  ['m7s', 'Brute Bomber', 'M7S', 'aac_savage_s1', 'Arcadion Savage', 100, 3, 'savage', 720,
    [['p1', 'P1', 70], ['p2', 'P2', 35], ['p3', 'P3 Adds', 0]]],
  ['m8s', 'Howling Blade', 'M8S', 'aac_savage_s1', 'Arcadion Savage', 100, 4, 'savage', 780,
    [['p1', 'P1', 65], ['p2', 'P2', 30], ['p3', 'P3', 0]]],
  ['m9s', 'M9S', 'M9S', 'aac_savage_s2', 'Arcadion Cruiserweight', 110, 1, 'savage', null, []],
  ['m10s', 'M10S', 'M10S', 'aac_savage_s2', 'Arcadion Cruiserweight', 110, 2, 'savage', null, []],
  ['m11s', 'M11S', 'M11S', 'aac_savage_s2', 'Arcadion Cruiserweight', 110, 3, 'savage', null, []],
  ['m12s', 'M12S', 'M12S', 'aac_savage_s2', 'Arcadion Cruiserweight', 110, 4, 'savage', null, []],
  ['fru', 'Futures Rewritten', 'FRU', 'ultimate', 'Ultimate', 50, 1, 'ultimate', 1080,
    [['p1', 'P1 Fatebreaker', 0], ['p2', 'P2 Usurper', 0], ['p3', 'P3 Adds', 0],
      ['p4', 'P4 Crystallize Time', 0], ['p5', 'P5 Pandora', 0]]]
];

export function builtin_encounters(at: string): LocalEncounter[] {
  return CATALOGUE.map(([key, display_name, short_name, tier_key, tier_display_name, tier_sort_order,
    encounter_sort_order, content_type, enrage_seconds, phases]) => ({
    game_key: 'ffxiv',
    key,
    display_name,
    short_name,
    tier_key,
    tier_display_name,
    tier_sort_order,
    encounter_sort_order,
    content_type,
    enrage_seconds,
    phase_definitions: phases.map(([k, name, ends_at_hp_pct]) => ({ key: k, name, ends_at_hp_pct })),
    created_at: at,
    updated_at: at
  }));
}

export function encounter_order(a: LocalEncounter, b: LocalEncounter): number {
  return a.tier_sort_order - b.tier_sort_order || a.encounter_sort_order - b.encounter_sort_order;
}

function seed_user(at: string): LocalUser {
  return {
    id: LOCAL_USER_ID,
    email: LOCAL_USER_EMAIL,
    username: 'Local Player',
    avatar_url: null,
    timezone: null,
    created_at: at
  };
}

function seed_group(at: string, games: LocalGame[]): LocalGroup {
  const ffxiv = games.find((g) => g.key === 'ffxiv') ?? builtin_games()[0];
  return {
    id: SEED_GROUP_ID,
    owner_id: LOCAL_USER_ID,
    game_key: 'ffxiv',
    name: 'Local Static',
    description: 'Offline raid archive on this desktop.',
    storage_used_bytes: 0,
    storage_limit_bytes: 1_000_000_000_000,
    auto_delete_after_days: null,
    active_encounter_key: 'm5s',
    active_tier_key: 'aac_savage_s1',
    role: 'owner',
    member_count: 1,
    game: structuredClone(ffxiv),
    created_at: at,
    updated_at: at
  };
}

function seed_member(at: string): LocalMember {
  return {
    user_id: LOCAL_USER_ID,
    character_name: 'Local Player',
    username: 'Local Player',
    email: LOCAL_USER_EMAIL,
    role: 'owner',
    joined_at: at
  };
}

/** YYYYMMDD of the instant in the machine's own time zone: the night is named by the day the
 * player is living in, not by UTC. */
export function local_date_digits(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${pad(d.getFullYear(), 4)}${pad(d.getMonth() + 1)}${pad(d.getDate())}`;
}

export function seed_database(ms: number): LocalDatabase {
  const at = local_now(ms);
  const games = builtin_games();
  const session: LocalSession = {
    id: `local-session-${local_date_digits(ms)}`,
    group_id: SEED_GROUP_ID,
    owner_id: LOCAL_USER_ID,
    title: 'Today Raid Night',
    game_key: 'ffxiv',
    description: 'Local no-server session.',
    is_public: false,
    share_token: null,
    sync_state: 'none',
    scheduled_for: at,
    started_at: null,
    ended_at: null,
    started_at_source: 'derived',
    ended_at_source: 'derived',
    primary_act_import_id: null,
    created_at: at,
    updated_at: at
  };
  return {
    version: 1,
    user: seed_user(at),
    games,
    encounters: builtin_encounters(at),
    groups: [seed_group(at, games)],
    members: { [SEED_GROUP_ID]: [seed_member(at)] },
    invites: { [SEED_GROUP_ID]: [] },
    availability: { [SEED_GROUP_ID]: [] },
    availabilityExceptions: { [SEED_GROUP_ID]: [] },
    documents: [],
    documentRevisions: [],
    sessions: [session],
    pulls: [],
    markers: [],
    syncPoints: [],
    comments: [],
    videos: [],
    actImports: [],
    positions: [],
    mechanicEvents: []
  };
}

/** Raised when a stored version-1 text has a shape no repair can make sense of. */
export class UnreadableDatabaseError extends Error {
  constructor(reason: string) {
    super(`The stored local database is unreadable: ${reason}`);
    this.name = 'UnreadableDatabaseError';
  }
}

function is_plain_object(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function fill<T>(db: Record<string, unknown>, key: string, missing: () => T, ok: (v: unknown) => boolean): void {
  const value = db[key];
  if (value === undefined || value === null) db[key] = missing();
  else if (!ok(value)) throw new UnreadableDatabaseError(`"${key}" has the wrong type`);
}

/** Fills in what an older or partial version-1 database lacks. A top-level part of the wrong type
 * is not guessed at: the database is then unreadable and the caller sets it aside. `repairMs` is the
 * instant given to records rebuilt from the built-ins. */
export function normalize_database(stored: unknown, repairMs: number): LocalDatabase {
  if (!is_plain_object(stored)) throw new UnreadableDatabaseError('not an object');
  const db = stored;
  const at = local_now(repairMs);

  // A database missing its core parts would fail every later request; rebuild them instead.
  fill(db, 'user', () => seed_user(at), is_plain_object);
  fill(db, 'games', builtin_games, Array.isArray);
  fill(db, 'encounters', () => builtin_encounters(at), Array.isArray);
  const groupsMissing = db.groups === undefined || db.groups === null;
  fill(db, 'groups', () => [seed_group(at, db.games as LocalGame[])], Array.isArray);
  for (const key of MAP_KEYS) fill(db, key, () => ({}), is_plain_object);
  for (const key of LIST_KEYS) fill(db, key, () => [], Array.isArray);
  const members = db.members as Record<string, unknown>;
  if (groupsMissing && members[SEED_GROUP_ID] === undefined) members[SEED_GROUP_ID] = [seed_member(at)];

  for (const key of ['games', 'encounters', 'groups', ...LIST_KEYS]) {
    if ((db[key] as unknown[]).some((entry) => !is_plain_object(entry))) {
      throw new UnreadableDatabaseError(`"${key}" holds an entry that is not a record`);
    }
  }

  for (const imp of db.actImports as LocalRecord[]) {
    if (imp.completed_at == null) {
      imp.completed_at = Number(imp.encounter_count) > 0 ? (imp.created_at ?? null) : null;
    }
  }

  const builtins = builtin_games();
  for (const game of db.games as LocalGame[]) {
    const builtin = builtins.find((b) => b.key === game.key);
    if (!builtin) continue;
    if (!is_plain_object(game.capabilities)) game.capabilities = {};
    if (game.capabilities.success_statuses === undefined) {
      game.capabilities.success_statuses = [...(builtin.capabilities.success_statuses ?? [])];
    }
    if (!is_plain_object(game.vocabulary)) game.vocabulary = {};
    if (game.vocabulary.member_name === undefined) game.vocabulary.member_name = builtin.vocabulary.member_name;
  }

  return db as unknown as LocalDatabase;
}
