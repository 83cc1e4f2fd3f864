/** The ACT log reader's state, its output records, and the encounter rules (start, end, naming, the
 * fight rule and the silence-cut fallback fights). Pure: no clock, settings or network, so one text
 * always reads to the same result (the import's duplicate check relies on it). */

export type Confidence = 'high' | 'medium' | 'low';
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

export interface ZoneChange {
  timestamp: string;
  zone_id: string;
  zone_name: string;
  region_name: string | null;
  map_name: string | null;
  place_name: string | null;
}

export interface ActActor {
  id: string | null;
  name: string | null;
  world_id: string | null;
  job_id: number | null;
  level: number | null;
  actor_type: number | null;
}

export interface ParsedFight {
  title: string;
  started_at: string;
  ended_at: string;
  zone_id: string | null;
  zone_name: string | null;
}

export interface ParsedEncounter {
  encounter_index: number;
  title: string;
  started_at: string;
  ended_at: string;
  start_reason: string;
  end_reason: string;
  zone_id: string | null;
  zone_name: string | null;
  boss_names: string[];
}

export interface ParsedMarker {
  timestamp: string;
  encounter_index: number | null;
  marker_type: string;
  kind: string;
  label: string;
  confidence: Confidence;
  source_id: string | null;
  source_name: string | null;
  target_id: string | null;
  target_name: string | null;
  metadata: { [key: string]: JsonValue };
}

export interface ParsedSyncPoint {
  timestamp: string;
  encounter_index: number | null;
  kind: string;
  label: string;
  confidence: Confidence;
  source_id: string | null;
  source_name: string | null;
  target_id: string | null;
  target_name: string | null;
  ability_id: string | null;
  ability_name: string | null;
}

export interface ActParseResult {
  fights: ParsedFight[];
  encounters: ParsedEncounter[];
  markers: ParsedMarker[];
  sync_points: ParsedSyncPoint[];
  zone_changes: ZoneChange[];
  local_player: ActActor | null;
}

export interface OpenEncounter {
  index: number;
  startedAt: number;
  startReason: string;
  zoneId: string | null;
  zoneName: string | null;
  lastActivityAt: number;
  bossNames: Map<string, number>;
  headMarkerCount: number;
}

export interface GapTracker {
  fights: ParsedFight[];
  nextIndex: number;
  currentStart: number | null;
  currentEnd: number | null;
}

export interface ActLogState {
  hadTimestamp: boolean;
  lastTimestamp: number | null;
  lastEngageAt: number | null;
  lastZoneChange: ZoneChange | null;
  /** Milliseconds of `lastZoneChange.timestamp`, kept beside it for the map-line window. */
  lastZoneChangeAt: number | null;
  blockAutoStartUntil: number | null;
  currentEncounter: OpenEncounter | null;
  encounters: ParsedEncounter[];
  markers: ParsedMarker[];
  /** Milliseconds of each marker and sync point, beside the records (the pre-pull walk reads them). */
  markerMs: number[];
  syncPoints: ParsedSyncPoint[];
  syncPointMs: number[];
  zoneChanges: ZoneChange[];
  actors: Map<string, ActActor>;
  /** Ids outside the enemy number range that the log typed as enemies: while it is empty, a line's
   * enemy test needs no registry lookup. */
  oddEnemies: Set<string>;
  localPlayerId: string | null;
  localPlayerName: string | null;
  recentEnemyCasts: Map<string, number>;
  gapTracker: GapTracker;
}

export const NO_TIMESTAMPS = 'No ACT timestamps were found in the selected log file.';

export const GAP_MS = 90_000;
export const ENGAGE_LEAD_MS = 5_000;
export const PRE_PULL_MS = 45_000;
export const AFTER_OUTCOME_BLOCK_MS = 8_000;
export const MIN_FIGHT_MS = 15_000;

export function new_state(): ActLogState {
  return {
    hadTimestamp: false,
    lastTimestamp: null,
    lastEngageAt: null,
    lastZoneChange: null,
    lastZoneChangeAt: null,
    blockAutoStartUntil: null,
    currentEncounter: null,
    encounters: [],
    markers: [],
    markerMs: [],
    syncPoints: [],
    syncPointMs: [],
    zoneChanges: [],
    actors: new Map(),
    oddEnemies: new Set(),
    localPlayerId: null,
    localPlayerName: null,
    recentEnemyCasts: new Map(),
    gapTracker: { fights: [], nextIndex: 1, currentStart: null, currentEnd: null }
  };
}

export const iso = (ms: number): string => new Date(ms).toISOString();

/** The leading hexadecimal digits of an id, surrounding blanks ignored; none without any. */
export function hex_number(id: string, start = 0, stop = id.length): number | null {
  let i = start;
  let end = stop;
  while (i < end && id.charCodeAt(i) <= 32) i++;
  while (end > i && id.charCodeAt(end - 1) <= 32) end--;
  let value = 0;
  let digits = 0;
  for (; i < end; i++) {
    const c = id.charCodeAt(i);
    let d: number;
    if (c >= 48 && c <= 57) d = c - 48;
    else if (c >= 97 && c <= 102) d = c - 87;
    else if (c >= 65 && c <= 70) d = c - 55;
    else break;
    value = value * 16 + d;
    digits++;
  }
  return digits === 0 ? null : value;
}

export function is_player_id(state: ActLogState, id: string | null | undefined): boolean {
  if (!id) return false;
  if (state.actors.get(id)?.actor_type === 1) return true;
  const n = hex_number(id);
  return n !== null && n >= 0x10000000 && n < 0x40000000;
}

const in_enemy_range = (n: number | null) => n !== null && n >= 0x40000000 && n < 0x50000000;

/** Keeps `oddEnemies` in step after an actor's type was written. */
export function note_actor_type(state: ActLogState, actor: ActActor): void {
  if (actor.id === null) return;
  if (actor.actor_type === 2 && !in_enemy_range(hex_number(actor.id))) state.oddEnemies.add(actor.id);
  else state.oddEnemies.delete(actor.id);
}

/** `is_enemy_id` for the id text[start, stop), without cutting it out unless the registry must be asked. */
export function is_enemy_id_at(state: ActLogState, text: string, start: number, stop: number): boolean {
  if (start >= stop) return false;
  if (in_enemy_range(hex_number(text, start, stop))) return true;
  return state.oddEnemies.size > 0 && state.actors.get(text.slice(start, stop))?.actor_type === 2;
}

export function is_enemy_id(state: ActLogState, id: string | null | undefined): boolean {
  if (!id) return false;
  if (state.actors.get(id)?.actor_type === 2) return true;
  const n = hex_number(id);
  return n !== null && n >= 0x40000000 && n < 0x50000000;
}

function zone_of(state: ActLogState): { zone_id: string | null; zone_name: string | null } {
  const z = state.lastZoneChange;
  return { zone_id: z ? z.zone_id : null, zone_name: z ? z.zone_name : null };
}

function close_gap_run(state: ActLogState): void {
  const g = state.gapTracker;
  if (g.currentStart === null || g.currentEnd === null) return;
  g.fights.push({ title: 'Pull ' + g.nextIndex, started_at: iso(g.currentStart), ended_at: iso(g.currentEnd), ...zone_of(state) });
  g.nextIndex++;
  g.currentStart = null;
  g.currentEnd = null;
}

function observe_gap(state: ActLogState, t: number): void {
  const g = state.gapTracker;
  if (g.currentEnd === null) {
    g.currentStart = t;
    g.currentEnd = t;
  } else if (t - g.currentEnd > GAP_MS) {
    close_gap_run(state);
    g.currentStart = t;
    g.currentEnd = t;
  } else {
    g.currentEnd = t;
  }
}

export function note_line_time(state: ActLogState, t: number): void {
  state.hadTimestamp = true;
  state.lastTimestamp = t;
  observe_gap(state, t);
  const enc = state.currentEncounter;
  if (enc && t - enc.lastActivityAt > GAP_MS) end_encounter(state, enc.lastActivityAt, 'gap_timeout');
}

export function touch_encounter(state: ActLogState, t: number): void {
  if (state.currentEncounter) state.currentEncounter.lastActivityAt = t;
}

export function tally_boss_name(state: ActLogState, id: string | null | undefined, name: string | null | undefined): void {
  const enc = state.currentEncounter;
  if (!enc || !id || !name || !is_enemy_id(state, id)) return;
  const trimmed = name.trim();
  if (trimmed === '') return;
  enc.bossNames.set(trimmed, (enc.bossNames.get(trimmed) ?? 0) + 1);
}

const collator = new Intl.Collator();

function top_names(enc: OpenEncounter): string[] {
  return [...enc.bossNames.entries()]
    .sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]))
    .slice(0, 2)
    .map((e) => e[0]);
}

export function encounter_title(enc: OpenEncounter): string {
  const names = top_names(enc);
  return names.length === 0 ? 'Pull ' + enc.index : 'Pull ' + enc.index + ' · ' + names.join(' / ');
}

export interface RecordExtra {
  encounter_index?: number | null;
  source_id?: string | null;
  source_name?: string | null;
  target_id?: string | null;
  target_name?: string | null;
  ability_id?: string | null;
  ability_name?: string | null;
  metadata?: { [key: string]: JsonValue };
}

function index_for(state: ActLogState, extra: RecordExtra | undefined): number | null {
  if (extra && extra.encounter_index !== undefined) return extra.encounter_index;
  return state.currentEncounter ? state.currentEncounter.index : null;
}

export function add_sync_point(state: ActLogState, t: number, kind: string, label: string, confidence: Confidence, extra?: RecordExtra): void {
  state.syncPoints.push({
    timestamp: iso(t),
    encounter_index: index_for(state, extra),
    kind,
    label,
    confidence,
    source_id: extra?.source_id ?? null,
    source_name: extra?.source_name ?? null,
    target_id: extra?.target_id ?? null,
    target_name: extra?.target_name ?? null,
    ability_id: extra?.ability_id ?? null,
    ability_name: extra?.ability_name ?? null
  });
  state.syncPointMs.push(t);
}

export function add_marker(
  state: ActLogState,
  t: number,
  marker_type: string,
  kind: string,
  label: string,
  confidence: Confidence,
  extra?: RecordExtra
): void {
  state.markers.push({
    timestamp: iso(t),
    encounter_index: index_for(state, extra),
    marker_type,
    kind,
    label,
    confidence,
    source_id: extra?.source_id ?? null,
    source_name: extra?.source_name ?? null,
    target_id: extra?.target_id ?? null,
    target_name: extra?.target_name ?? null,
    metadata: extra?.metadata ?? {}
  });
  state.markerMs.push(t);
}

const PRE_PULL_SYNC_KINDS = new Set(['countdown', 'countdown_cancel', 'engage']);

/** Countdowns, their cancellations and the engage call heard shortly before a pull belong to it. */
function claim_pre_pull(
  records: { encounter_index: number | null; kind: string }[],
  times: number[],
  kinds: Set<string>,
  index: number,
  cutoff: number
): void {
  for (let i = records.length - 1; i >= 0; i--) {
    const r = records[i];
    if (r.encounter_index !== null) continue;
    const at = times[i];
    if (!Number.isFinite(at) || at < cutoff) return;
    if (kinds.has(r.kind)) r.encounter_index = index;
  }
}

const PRE_PULL_MARKER_KINDS = new Set(['countdown']);

export function ensure_encounter(state: ActLogState, t: number, reason: string): OpenEncounter | null {
  const running = state.currentEncounter;
  if (running) {
    running.lastActivityAt = t;
    return running;
  }
  const block = state.blockAutoStartUntil;
  if (block !== null && t < block && reason !== 'in_act_combat') return null;
  const engage = state.lastEngageAt;
  const start = engage !== null && t - engage >= 0 && t - engage <= ENGAGE_LEAD_MS ? engage : t;
  const zone = zone_of(state);
  const enc: OpenEncounter = {
    index: state.encounters.length + 1,
    startedAt: start,
    startReason: reason,
    zoneId: zone.zone_id,
    zoneName: zone.zone_name,
    lastActivityAt: t,
    bossNames: new Map(),
    headMarkerCount: 0
  };
  state.currentEncounter = enc;
  const cutoff = start - PRE_PULL_MS;
  claim_pre_pull(state.syncPoints, state.syncPointMs, PRE_PULL_SYNC_KINDS, enc.index, cutoff);
  claim_pre_pull(state.markers, state.markerMs, PRE_PULL_MARKER_KINDS, enc.index, cutoff);
  add_marker(state, start, 'pull', 'combat_start', 'Pull ' + enc.index, 'high', { encounter_index: enc.index, metadata: { reason } });
  return enc;
}

export function end_encounter(state: ActLogState, t: number, reason: string): void {
  const enc = state.currentEncounter;
  if (!enc) return;
  const end = t >= enc.startedAt ? t : enc.lastActivityAt;
  state.encounters.push({
    encounter_index: enc.index,
    title: encounter_title(enc),
    started_at: iso(enc.startedAt),
    ended_at: iso(end),
    start_reason: enc.startReason,
    end_reason: reason,
    zone_id: enc.zoneId,
    zone_name: enc.zoneName,
    boss_names: top_names(enc)
  });
  state.currentEncounter = null;
  if (reason === 'wipe' || reason === 'clear') state.blockAutoStartUntil = end + AFTER_OUTCOME_BLOCK_MS;
}

function is_fight(e: ParsedEncounter, start: number, end: number): boolean {
  return e.boss_names.length > 0 || e.end_reason === 'wipe' || e.end_reason === 'clear' || end - start >= MIN_FIGHT_MS;
}

export function finish(state: ActLogState): ActParseResult {
  const enc = state.currentEncounter;
  if (enc) end_encounter(state, enc.lastActivityAt, 'log_end');
  close_gap_run(state);
  if (!state.hadTimestamp) throw new Error(NO_TIMESTAMPS);
  let fights: ParsedFight[];
  if (state.encounters.length > 0) {
    fights = [];
    for (const e of state.encounters) {
      if (!is_fight(e, Date.parse(e.started_at), Date.parse(e.ended_at))) continue;
      fights.push({ title: e.title, started_at: e.started_at, ended_at: e.ended_at, zone_id: e.zone_id, zone_name: e.zone_name });
    }
  } else {
    fights = state.gapTracker.fights;
  }
  return {
    fights,
    encounters: state.encounters,
    markers: state.markers,
    sync_points: state.syncPoints,
    zone_changes: state.zoneChanges,
    local_player: local_player_of(state)
  };
}

function local_player_of(state: ActLogState): ActActor | null {
  const id = state.localPlayerId;
  if (id === null) return null;
  const entry = state.actors.get(id);
  if (!entry && state.localPlayerName === null) return null;
  return {
    id,
    name: entry?.name || state.localPlayerName || 'Unknown Player',
    world_id: entry?.world_id ?? null,
    job_id: entry?.job_id ?? null,
    level: entry?.level ?? null,
    actor_type: entry ? entry.actor_type : 1
  };
}
