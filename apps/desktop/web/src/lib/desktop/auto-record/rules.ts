/**
 * What auto-clip decides about one combat segment: whether it is clipped, under which label, and how
 * long the clip is. Pure, so the controllers stay thin.
 */
import type { RecordingDefaults } from '$lib/shared/recording-defaults';

/** Added to a segment's length so the clip holds the lead-in and the aftermath. */
export const CLIP_MARGIN_SECS = 15;
/** A segment counts at least this long, so a quick pull still gives a useful clip. */
export const SHORTEST_SEGMENT_SECS = 15;
export const LONGEST_CLIP_SECS = 1_800;

export type DutyCategory =
  | 'dungeon'
  | 'criterion'
  | 'criterion-savage'
  | 'trial'
  | 'raid-normal'
  | 'raid-savage'
  | 'ultimate'
  | 'alliance-raid'
  | 'delubrum-reginae'
  | 'pvp-frontlines'
  | 'pvp-ranked';

/** The recording default that switches each category's clips on or off. */
export const DUTY_DEFAULT_KEY: Record<DutyCategory, keyof RecordingDefaults & string> = {
  dungeon: 'recordDungeon',
  criterion: 'recordCriterion',
  'criterion-savage': 'recordCriterionSavage',
  trial: 'recordTrial',
  'raid-normal': 'recordRaidNormal',
  'raid-savage': 'recordRaidSavage',
  ultimate: 'recordUltimate',
  'alliance-raid': 'recordAllianceRaid',
  'delubrum-reginae': 'recordDelubrumReginae',
  'pvp-frontlines': 'recordPvpFrontlines',
  'pvp-ranked': 'recordPvpRanked'
};

export interface Duty {
  label: string;
  category?: DutyCategory;
}

const FRONTLINES = ['The Borderland Ruins', 'Seal Rock', 'The Fields of Glory', 'Onsal Hakair'];
const ALLIANCE_RAIDS = [
  'The Labyrinth of the Ancients',
  'Syrcus Tower',
  'The World of Darkness',
  'The Void Ark',
  'The Weeping City of Mhach',
  'Dun Scaith',
  'The Royal City of Rabanastre',
  'The Ridorana Lighthouse',
  'The Orbonne Monastery',
  'The Copied Factory',
  "The Puppets' Bunker",
  "The Tower at Paradigm's Breach",
  'Aglaia',
  'Euphrosyne',
  'Thaleia',
  'Jeuno: The First Walk'
];
// "Eden's Gate: Resurrection": a capitalised name, a colon and a blank, no parenthesis.
const NORMAL_RAID = /^[A-ZÆ][A-Za-zÆæ' -]*:\s/u;

/** The name without a trailing parenthesised part and the blanks around it. */
export function shortDutyName(name: string): string {
  return name.replace(/\s*\([^()]*\)\s*$/u, '').trim();
}

/** The duty category and label of a Final Fantasy XIV zone name; null for no name. */
export function classifyDuty(rawName: string | null | undefined): Duty | null {
  const name = (rawName ?? '').trim();
  if (!name) return null;
  const lower = name.toLowerCase();
  const has = (part: string) => lower.includes(part.toLowerCase());
  const begins = (part: string) => lower.startsWith(part.toLowerCase());
  const short = shortDutyName(name);
  if (has('(Ultimate)')) return { category: 'ultimate', label: short };
  const criterion = lower.indexOf('criterion');
  if (criterion >= 0 && lower.indexOf('(savage)', criterion) >= 0) return { category: 'criterion-savage', label: short };
  if (criterion >= 0) return { category: 'criterion', label: short };
  if (has('(Savage)')) return { category: 'raid-savage', label: short };
  if (has('(Extreme)') || has('(Unreal)')) return { category: 'trial', label: short };
  if (has('Crystalline Conflict')) return { category: 'pvp-ranked', label: 'Crystalline Conflict' };
  if (FRONTLINES.some(begins)) return { category: 'pvp-frontlines', label: name };
  if (has('Delubrum Reginae')) return { category: 'delubrum-reginae', label: name };
  if (ALLIANCE_RAIDS.some(begins)) return { category: 'alliance-raid', label: name };
  if (NORMAL_RAID.test(name) && !name.includes('(')) return { category: 'raid-normal', label: name };
  return { category: 'dungeon', label: name };
}

/** A zone record of the service's catalogue. */
export interface Zone {
  game_key: string;
  zone_id: string;
  display_name: string;
  recordable: boolean;
}

/** Keeps the records that hold up; the catalogue comes from outside. */
export function readZones(reply: unknown): Zone[] {
  const list = Array.isArray(reply) ? reply : Array.isArray((reply as { zones?: unknown })?.zones) ? (reply as { zones: unknown[] }).zones : [];
  const out: Zone[] = [];
  for (const z of list) {
    if (!z || typeof z !== 'object') continue;
    const r = z as Record<string, unknown>;
    if (typeof r.game_key !== 'string' || (typeof r.zone_id !== 'string' && typeof r.zone_id !== 'number')) continue;
    out.push({
      game_key: r.game_key,
      zone_id: String(r.zone_id).trim().toLowerCase(),
      display_name: typeof r.display_name === 'string' ? r.display_name : '',
      recordable: r.recordable === true
    });
  }
  return out;
}

/** Whether a starting segment is clipped, and as what; null when it is not. */
export function clipDecision(
  game: string | null,
  zoneId: string | null | undefined,
  zoneName: string | null | undefined,
  zones: readonly Zone[],
  defaults: RecordingDefaults
): Duty | null {
  const id = typeof zoneId === 'string' ? zoneId.trim().toLowerCase() : '';
  if (game && id) {
    const zone = zones.find((z) => z.game_key === game && z.zone_id === id);
    if (zone) return zone.recordable ? { label: zone.display_name } : null;
  }
  if (game !== 'ffxiv') return { label: zoneName || 'Segment' };
  const duty = classifyDuty(zoneName);
  if (!duty?.category) return null;
  return defaults[DUTY_DEFAULT_KEY[duty.category]] === true ? duty : null;
}

/** The clip's length for a segment that began at `startedAtMs` and ended at `nowMs`. */
export function clipSeconds(startedAtMs: number, nowMs: number): number {
  const elapsed = Math.max(SHORTEST_SEGMENT_SECS, Math.floor((nowMs - startedAtMs) / 1000));
  return Math.min(elapsed + CLIP_MARGIN_SECS, LONGEST_CLIP_SECS);
}

/** Whole UTC seconds as ISO 8601 text; null when the value is not a usable number. */
export function isoFromEpoch(atEpoch: unknown): string | null {
  if (typeof atEpoch !== 'number' || !Number.isFinite(atEpoch)) return null;
  const d = new Date(atEpoch * 1000);
  return Number.isFinite(d.getTime()) ? d.toISOString() : null;
}
