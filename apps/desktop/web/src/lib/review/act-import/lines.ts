/** Reads one line of ACT's network log: its time, then its type's records through the reader state. */
import {
  add_marker,
  add_sync_point,
  end_encounter,
  ensure_encounter,
  is_enemy_id,
  is_player_id,
  note_actor_type,
  iso,
  note_line_time,
  is_enemy_id_at,
  tally_boss_name,
  touch_encounter,
  encounter_title,
  type ActActor,
  type ActLogState,
  type JsonValue
} from './state';

const DIRECTOR_COMMANDS: Record<string, string> = {
  '40000001': 'Commence',
  '40000002': 'Victory',
  '40000003': 'Victory',
  '40000005': 'Fade Out',
  '40000006': 'Recommence',
  '4000000f': 'Fade In',
  '40000010': 'Legacy Wipe',
  '40000011': 'Barrier Up',
  '80000004': 'Lockout Adjust'
};
const WIPE_COMMANDS = new Set(['40000005', '40000010']);
const CLEAR_COMMANDS = new Set(['40000002', '40000003']);
const WAYMARK_LABELS = ['A', 'B', 'C', 'D', '1', '2', '3', '4'];

const digit = (text: string, i: number): number => {
  const c = text.charCodeAt(i) - 48;
  return c >= 0 && c <= 9 ? c : -1;
};

function digits(text: string, i: number, n: number): number {
  let v = 0;
  for (let k = 0; k < n; k++) {
    const d = digit(text, i + k);
    if (d < 0) return -1;
    v = v * 10 + d;
  }
  return v;
}

/**
 * An ISO 8601 date-time in text[start, end): YYYY-MM-DD, "T" (or a blank when `blank` is allowed),
 * hh:mm[:ss[.fraction]], then "Z", ±hh:mm, ±hhmm or ±hh, or nothing (local time). Fraction digits
 * beyond the millisecond are dropped. Written by hand so both webviews read exactly the same forms
 * (their own date readers differ), and read in place, as it runs for every line of large logs.
 */
export function read_iso(text: string, start = 0, end = text.length, blank = false): number | null {
  const n = end;
  const o = start;
  if (n - o < 16) return null;
  const y = digits(text, o, 4);
  const mo = digits(text, o + 5, 2);
  const d = digits(text, o + 8, 2);
  const sep = text.charCodeAt(o + 10);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || text.charCodeAt(o + 4) !== 45 || text.charCodeAt(o + 7) !== 45) return null;
  if (!(sep === 84 || (blank && sep === 32))) return null;
  const h = digits(text, o + 11, 2);
  const mi = digits(text, o + 14, 2);
  if (h < 0 || h > 24 || mi < 0 || mi > 59 || text.charCodeAt(o + 13) !== 58) return null;
  let i = o + 16;
  let s = 0;
  let ms = 0;
  if (i < n && text.charCodeAt(i) === 58) {
    if (i + 3 > n) return null;
    s = digits(text, i + 1, 2);
    if (s < 0 || s > 60) return null;
    i += 3;
    const c = i < n ? text.charCodeAt(i) : 0;
    if (c === 46 || c === 44) {
      i++;
      const from = i;
      while (i < n) {
        const dd = digit(text, i);
        if (dd < 0) break;
        if (i - from < 3) ms = ms * 10 + dd;
        i++;
      }
      if (i === from) return null;
      for (let k = i - from; k < 3; k++) ms *= 10;
    }
  }
  if (d > days_in_month(y, mo)) return null;
  if (i === n) {
    const local = new Date(2000, 0, 1, h, mi, s, ms);
    local.setFullYear(y, mo - 1, d);
    const v = local.getTime();
    return Number.isFinite(v) ? v : null;
  }
  let offset = 0;
  const c = text.charCodeAt(i);
  if (c === 90 || c === 122) {
    if (i + 1 !== n) return null;
  } else if (c === 43 || c === 45) {
    if (i + 3 > n) return null;
    const oh = digits(text, i + 1, 2);
    if (oh < 0 || oh > 23) return null;
    let om = 0;
    let j = i + 3;
    if (j < n && text.charCodeAt(j) === 58) j++;
    if (j < n) {
      if (j + 2 > n) return null;
      om = digits(text, j, 2);
      if (om < 0 || om > 59) return null;
      j += 2;
    }
    if (j !== n) return null;
    offset = (oh * 60 + om) * 60_000 * (c === 45 ? -1 : 1);
  } else return null;
  return (days_from_civil(y, mo, d) * 86_400 + (h * 60 + mi) * 60 + s) * 1000 + ms - offset;
}

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const days_in_month = (y: number, m: number) => (m === 2 && (y % 4 === 0 && (y % 100 !== 0 || y % 400 === 0)) ? 29 : MONTH_DAYS[m - 1]);

/** Days since 1970-01-01 of a proleptic Gregorian date (no Date object per line: this runs for
 * every line of logs of hundreds of megabytes). */
function days_from_civil(y: number, m: number, d: number): number {
  const yy = m <= 2 ? y - 1 : y;
  const era = Math.floor(yy / 400);
  const yoe = yy - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146_097 + doe - 719_468;
}

/** A line's timestamp in text[start, end) as the reader takes it: blanks around it removed, with its
 * offset or as local time, else (first blank made "T", "Z" appended) as UTC. */
export function read_timestamp(text: string, start = 0, end = text.length): number | null {
  while (start < end && is_blank(text.charCodeAt(start))) start++;
  while (end > start && is_blank(text.charCodeAt(end - 1))) end--;
  if (start === end) return null;
  const first = read_iso(text, start, end);
  if (first !== null) return first;
  const retry = text.slice(start, end) + 'Z';
  return read_iso(retry, 0, retry.length, retry.indexOf(' ') === 10);
}

// What String.prototype.trim removes, for the characters a log line can hold in practice.
const is_blank = (c: number) => c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0xfeff || c === 0x2028 || c === 0x2029 || c === 0x3000 || (c >= 0x2000 && c <= 0x200a) || c === 0x1680 || c === 0x202f || c === 0x205f;

const leading_int = (v: string | undefined): number | null => {
  if (v === undefined) return null;
  const m = /^[0-9]+/.exec(v);
  return m ? Number(m[0]) : null;
};

const decimal = (v: string | undefined): number | null => {
  if (v === undefined || v.trim() === '') return null;
  const n = Number(v.trim());
  return Number.isFinite(n) ? n : null;
};

const given = (v: string | undefined): v is string => v !== undefined && v !== '';

function actor(state: ActLogState, id: string): ActActor {
  let a = state.actors.get(id);
  if (!a) {
    a = { id, name: null, world_id: null, job_id: null, level: null, actor_type: null };
    state.actors.set(id, a);
  }
  return a;
}

const TYPES = ['00', '01', '02', '20', '21', '22', '23', '25', '26', '27', '29', '33', '34', '35', '40', '260', '261', '268', '269'];
// A line type as a number that keeps its written length ("01" and "1" differ), so most lines are
// turned away without cutting any text out of them.
const type_key = (text: string) => type_key_at(text, 0, text.length);
function type_key_at(text: string, start: number, end: number): number {
  const len = end - start;
  if (len < 1 || len > 3) return -1;
  let v = 0;
  for (let i = start; i < end; i++) {
    const d = text.charCodeAt(i) - 48;
    if (d < 0 || d > 9) return -1;
    v = v * 10 + d;
  }
  return len * 1000 + v;
}
const HANDLED = new Set(TYPES.map(type_key));
const ENEMY_SOURCE = new Set(['20', '21', '22', '23'].map(type_key));
const STATUS = type_key('26');

/** Reads one non-empty line into the state. */
export function read_act_line(state: ActLogState, line: string): void {
  read_act_line_at(state, line, 0, line.length);
}

/** The same for the line text[start, end) of a whole log, read in place. */
export function read_act_line_at(state: ActLogState, text: string, start: number, end: number): void {
  const p1 = text.indexOf('|', start);
  if (p1 < 0 || p1 >= end) return;
  const p2 = text.indexOf('|', p1 + 1);
  if (p2 < 0 || p2 >= end) return;
  const t = read_timestamp(text, p1 + 1, p2);
  if (t === null) return;
  note_line_time(state, t);
  const key = type_key_at(text, start, p1);
  if (!HANDLED.has(key)) return;
  if (ENEMY_SOURCE.has(key) || key === STATUS) {
    // Most lines are players' own actions: turn them away before cutting the line into fields.
    let from = p2;
    for (let i = 2, k = key === STATUS ? 5 : 2; i < k; i++) {
      from = text.indexOf('|', from + 1);
      if (from < 0 || from >= end) return;
    }
    let to = text.indexOf('|', from + 1);
    if (to < 0 || to > end) to = end;
    if (!is_enemy_id_at(state, text, from + 1, to)) return;
  }
  const line = start === 0 && end === text.length ? text : text.slice(start, end);
  handle(state, line.slice(0, p1 - start), line.split('|'), t);
}

/** The enemy-led start: none stops the line; else the encounter is touched. */
function lead(state: ActLogState, t: number, reason: string): boolean {
  const enc = ensure_encounter(state, t, reason);
  if (!enc) return false;
  touch_encounter(state, t);
  return true;
}

const ids = (f: string[], si: number, sn: number, ti?: number, tn?: number) => ({
  source_id: f[si] ?? null,
  source_name: f[sn] ?? null,
  target_id: ti === undefined ? null : (f[ti] ?? null),
  target_name: tn === undefined ? null : (f[tn] ?? null)
});

function handle(state: ActLogState, type: string, f: string[], t: number): void {
  switch (type) {
    case '00': {
      const msg = f[4]?.trim();
      if (!msg) return;
      if (msg === 'Engage!') {
        state.lastEngageAt = t;
        add_sync_point(state, t, 'engage', 'Engage!', 'high');
      } else if (msg.startsWith('Ready check complete.')) add_sync_point(state, t, 'countdown', msg, 'low');
      return;
    }
    case '01': {
      const zone = { timestamp: iso(t), zone_id: f[2] ?? '', zone_name: f[3] ?? 'Unknown Zone', region_name: null, map_name: null, place_name: null };
      state.zoneChanges.push(zone);
      state.lastZoneChange = zone;
      state.lastZoneChangeAt = t;
      add_sync_point(state, t, 'zone', 'Zone: ' + zone.zone_name, 'medium');
      end_encounter(state, t, 'zone_change');
      return;
    }
    case '02': {
      const id = f[2]?.trim();
      const name = f[3]?.trim();
      if (!id || !name) return;
      state.localPlayerId = id;
      state.localPlayerName = name;
      const a = actor(state, id);
      a.name = name;
      a.actor_type = 1;
      note_actor_type(state, a);
      return;
    }
    case '20': {
      if (!lead(state, t, 'boss_cast')) return;
      tally_boss_name(state, f[2], f[3]);
      tally_boss_name(state, f[6], f[7]);
      state.recentEnemyCasts.set(f[2] + ':' + (f[4] ?? ''), t);
      const ability = f[5] ?? 'Unknown Cast';
      const who = ids(f, 2, 3, 6, 7);
      add_sync_point(state, t, 'boss_cast_start', (f[3] ?? 'Unknown') + ' starts ' + ability, 'high', { ...who, ability_id: f[4] ?? null, ability_name: f[5] ?? null });
      add_marker(state, t, 'ability', 'boss_cast_start', ability, 'high', { ...who, metadata: { ability_id: f[4] ?? null, cast_time: f[8] ?? null } });
      return;
    }
    case '21':
    case '22': {
      if (!lead(state, t, 'boss_action')) return;
      tally_boss_name(state, f[2], f[3]);
      tally_boss_name(state, f[6], f[7]);
      const cast = state.recentEnemyCasts.get(f[2] + ':' + (f[4] ?? ''));
      if (cast !== undefined && t - cast <= 15_000) return;
      const ability = f[5] ?? 'Unknown Ability';
      const who = ids(f, 2, 3, 6, 7);
      add_sync_point(state, t, 'boss_ability', (f[3] ?? 'Unknown') + ' uses ' + ability, 'medium', { ...who, ability_id: f[4] ?? null, ability_name: f[5] ?? null });
      add_marker(state, t, 'ability', 'boss_ability', ability, 'medium', { ...who, metadata: { ability_id: f[4] ?? null } });
      return;
    }
    case '23': {
      if (!lead(state, t, 'boss_cast_cancel')) return;
      tally_boss_name(state, f[2], f[3]);
      const ability = f[5] ?? 'Unknown Cast';
      const who = ids(f, 2, 3);
      add_sync_point(state, t, 'boss_cast_cancel', (f[3] ?? 'Unknown') + ' cancels ' + ability, 'medium', { ...who, ability_id: f[4] ?? null, ability_name: f[5] ?? null });
      add_marker(state, t, 'phase', 'boss_cast_cancel', ability, 'medium', { ...who, metadata: { ability_id: f[4] ?? null, reason: f[6] ?? null } });
      return;
    }
    case '25': {
      if (!given(f[2]) || !given(f[3])) return;
      if (state.currentEncounter) {
        touch_encounter(state, t);
        tally_boss_name(state, f[4], f[5]);
        tally_boss_name(state, f[2], f[3]);
      }
      const player = is_player_id(state, f[2]);
      const label = given(f[5]) ? f[3] + ' defeated by ' + f[5] : f[3] + ' defeated';
      const confidence = player ? 'high' : 'medium';
      const who = ids(f, 4, 5, 2, 3);
      add_sync_point(state, t, 'death', label, confidence, who);
      add_marker(state, t, player ? 'death' : 'phase', 'death', label, confidence, who);
      return;
    }
    case '26': {
      if (!given(f[5]) || !given(f[7]) || !given(f[3])) return;
      if (!is_enemy_id(state, f[5]) || !is_player_id(state, f[7])) return;
      if (!lead(state, t, 'status_gain')) return;
      tally_boss_name(state, f[5], f[6]);
      const who = ids(f, 5, 6, 7, 8);
      add_sync_point(state, t, 'status_gain', (f[8] ?? 'Unknown') + ' gains ' + f[3], 'medium', { ...who, ability_id: f[2] ?? null, ability_name: f[3] });
      add_marker(state, t, 'ability', 'status_gain', f[3], 'medium', {
        ...who,
        metadata: { status_id: f[2] ?? null, duration_seconds: decimal(f[4]), stacks: f[9] ?? null }
      });
      return;
    }
    case '27': {
      if (!lead(state, t, 'head_marker')) return;
      const enc = state.currentEncounter!;
      enc.headMarkerCount++;
      const sourceId = f[7] ?? null;
      const sourceName = sourceId === null ? null : (state.actors.get(sourceId)?.name ?? null);
      tally_boss_name(state, sourceId, sourceName);
      const mark = f[6] ?? 'unknown';
      const label = (f[3] ?? 'Unknown') + ' gets head marker ' + mark;
      const who = { source_id: sourceId, source_name: sourceName, target_id: f[2] ?? null, target_name: f[3] ?? null };
      add_sync_point(state, t, 'head_marker', label, 'high', { ...who, ability_id: f[6] ?? null, ability_name: f[6] ?? null });
      add_marker(state, t, 'ability', 'head_marker', label, 'high', { ...who, metadata: { marker_id: f[6] ?? null, marker_order: enc.headMarkerCount } });
      return;
    }
    case '29': {
      const sign = f[3];
      const signLabel = sign === undefined ? 'unknown' : (WAYMARK_LABELS[sign_index(sign)] ?? sign);
      const label = (f[7] ?? 'Unknown') + ' marked ' + signLabel;
      const who = ids(f, 4, 5, 6, 7);
      add_sync_point(state, t, 'target_marker', label, 'medium', who);
      add_marker(state, t, 'phase', 'target_marker', label, 'medium', { ...who, metadata: { operation: f[2] ?? null, waymark: sign ?? null, marker_label: signLabel } });
      return;
    }
    case '33':
      director(state, f, t);
      return;
    case '34': {
      if (!given(f[4]) || !is_enemy_id(state, f[4])) return;
      if (!lead(state, t, 'targetable')) return;
      tally_boss_name(state, f[4], f[5]);
      const on = f[6] === '01';
      const label = (f[5] ?? f[3] ?? 'Boss') + ' ' + (on ? 'becomes targetable' : 'becomes untargetable');
      const who = ids(f, 2, 3, 4, 5);
      add_sync_point(state, t, 'targetable', label, 'high', who);
      add_marker(state, t, 'phase', 'targetable', label, 'high', { ...who, metadata: { targetable: on } });
      return;
    }
    case '35': {
      if (!given(f[2]) || !given(f[4])) return;
      if (!is_enemy_id(state, f[2]) && !is_enemy_id(state, f[4])) return;
      if (!lead(state, t, 'tether')) return;
      tally_boss_name(state, f[2], f[3]);
      tally_boss_name(state, f[4], f[5]);
      const label = (f[3] ?? 'Unknown') + ' tether ' + (f[8] ?? 'unknown') + ' -> ' + (f[5] ?? 'Unknown');
      const who = ids(f, 2, 3, 4, 5);
      add_sync_point(state, t, 'tether', label, 'high', { ...who, ability_id: f[8] ?? null, ability_name: f[8] ?? null });
      add_marker(state, t, 'ability', 'tether', label, 'high', { ...who, metadata: { tether_id: f[8] ?? null } });
      return;
    }
    case '40': {
      const zone = state.lastZoneChange;
      const at = state.lastZoneChangeAt;
      if (!zone || at === null || Math.abs(t - at) > 60_000) return;
      zone.region_name = f[3] ?? null;
      zone.map_name = f[4] ?? null;
      zone.place_name = f[5] ?? null;
      return;
    }
    case '260': {
      if (f[4] !== '1') return;
      if (f[2] === '1') {
        const enc = ensure_encounter(state, t, 'in_act_combat');
        add_sync_point(state, t, 'combat_start', 'ACT combat started', 'high', { encounter_index: enc ? enc.index : null });
      } else {
        state.blockAutoStartUntil = null;
        add_sync_point(state, t, 'combat_end', 'ACT combat ended', 'medium');
        end_encounter(state, t, 'in_act_combat_end');
      }
      return;
    }
    case '261': {
      const id = f[3];
      if (!given(id) || f[2] === 'Remove') return;
      const a = actor(state, id);
      // Pairs stop before the last field (the line's hash).
      for (let k = 4; k < f.length - 1; k += 2) {
        const key = f[k];
        const value = f[k + 1];
        if (key === 'Name') a.name = value;
        else if (key === 'WorldID' || key === 'CurrentWorldID') a.world_id = value;
        else if (key === 'Job') a.job_id = leading_int(value);
        else if (key === 'Level') a.level = leading_int(value);
        else if (key === 'Type') {
          a.actor_type = leading_int(value);
          note_actor_type(state, a);
        }
      }
      return;
    }
    case '268': {
      const started = f[5] === '00';
      if (started) state.blockAutoStartUntil = null;
      const seconds = f[4];
      const label = started && given(seconds) ? seconds + 's countdown by ' + (f[6] ?? 'Unknown') : 'Countdown';
      const who = { source_id: f[2] ?? null, source_name: f[6] ?? null };
      add_sync_point(state, t, 'countdown', label, started ? 'high' : 'medium', who);
      if (started) {
        add_marker(state, t, 'phase', 'countdown', given(seconds) ? seconds + 's countdown' : 'Countdown', 'medium', {
          ...who,
          metadata: { world_id: f[3] ?? null, countdown_seconds: given(seconds) ? leading_int(seconds) : null }
        });
      }
      return;
    }
    case '269':
      add_sync_point(state, t, 'countdown_cancel', 'Countdown cancelled by ' + (f[4] ?? 'Unknown'), 'medium', { source_id: f[2] ?? null, source_name: f[4] ?? null });
      return;
  }
}

function sign_index(sign: string): number {
  return /^[0-7]$/.test(sign) ? Number(sign) : -1;
}

function director(state: ActLogState, f: string[], t: number): void {
  const command = f[3]?.trim();
  if (!command) return;
  const lower = command.toLowerCase();
  const label = Object.hasOwn(DIRECTOR_COMMANDS, lower) ? DIRECTOR_COMMANDS[lower] : 'Director ' + command;
  const wipe = WIPE_COMMANDS.has(lower);
  const clear = CLEAR_COMMANDS.has(lower);
  add_sync_point(state, t, 'director', label, wipe || clear ? 'high' : 'medium');
  const metadata: { [key: string]: JsonValue } = { command };
  if (wipe || clear) {
    const outcome = wipe ? 'wipe' : 'clear';
    const suffix = wipe ? ' wiped' : ' clear';
    const enc = state.currentEncounter ?? ensure_encounter(state, t, wipe ? 'director_wipe' : 'director_clear');
    if (!enc) return;
    add_marker(state, t, outcome, 'director', encounter_title(enc) + suffix, 'high', { encounter_index: enc.index, metadata });
    end_encounter(state, t, outcome);
    return;
  }
  if (lower === '40000006') add_marker(state, t, 'phase', 'director', 'Recommence', 'medium', { metadata });
}
