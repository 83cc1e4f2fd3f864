/** How a game names things, and what it can do, read from its service record with defaults. */

export interface GameVocabulary {
  group: string;
  group_plural: string;
  session: string;
  session_plural: string;
  segment: string;
  segment_plural: string;
  roster_unit: string;
  content_noun: string;
  member_name: string;
  caller: string;
}

export interface GameCapabilities {
  has_content_catalog: boolean;
  has_arena: boolean;
  has_positions: boolean;
  has_parse_integration: boolean;
  parse_provider: string | null;
  has_phases: boolean;
  event_sources: string[];
  marker_types: string[];
  segment_statuses: string[];
  success_statuses: string[];
}

export interface Game {
  key: string;
  display_name?: string | null;
  group_label?: string | null;
  vocabulary?: Partial<GameVocabulary> | null;
  capabilities?: Partial<GameCapabilities> | null;
  [key: string]: unknown;
}

/** English plural by rule: -es after s, x, z, ch, sh; -ies for a y after a consonant; else -s. */
export function englishPlural(word: string): string {
  if (/(s|x|z|ch|sh)$/i.test(word)) return word + 'es';
  if (/[^aeiou]y$/i.test(word) && word.length > 1) return word.slice(0, -1) + 'ies';
  return word + 's';
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** A bare vocabulary record with every noun filled; a plural the record gives wins over the rule. */
export function vocabularyFrom(record: Partial<GameVocabulary> | null | undefined): GameVocabulary {
  const r = (record ?? {}) as Record<string, unknown>;
  const group = text(r.group) ?? 'group';
  const session = text(r.session) ?? 'session';
  const segment = text(r.segment) ?? 'segment';
  return {
    group,
    group_plural: text(r.group_plural) ?? englishPlural(group),
    session,
    session_plural: text(r.session_plural) ?? englishPlural(session),
    segment,
    segment_plural: text(r.segment_plural) ?? englishPlural(segment),
    roster_unit: text(r.roster_unit) ?? 'player',
    content_noun: text(r.content_noun) ?? 'encounter',
    member_name: text(r.member_name) ?? 'in-game name',
    caller: text(r.caller) ?? 'caller'
  };
}

export function vocabulary_of(game: Game | null | undefined): GameVocabulary {
  return vocabularyFrom(game?.vocabulary ?? null);
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const flag = (v: unknown): boolean => v === true;

export function capabilities_of(game: Game | null | undefined): GameCapabilities {
  const c = (game?.capabilities ?? {}) as Record<string, unknown>;
  return {
    has_content_catalog: flag(c.has_content_catalog),
    has_arena: flag(c.has_arena),
    has_positions: flag(c.has_positions),
    has_parse_integration: flag(c.has_parse_integration),
    parse_provider: text(c.parse_provider),
    has_phases: flag(c.has_phases),
    event_sources: list(c.event_sources),
    marker_types: list(c.marker_types),
    segment_statuses: list(c.segment_statuses),
    success_statuses: list(c.success_statuses)
  };
}

/** The first character upper-cased; the empty text stays empty. */
export function capitalise(s: string): string {
  if (!s) return '';
  const first = String.fromCodePoint(s.codePointAt(0)!);
  return first.toUpperCase() + s.slice(first.length);
}

const NAMED_LABELS: Record<string, string> = {
  mid_pull_restart: 'Mid-pull restart',
  round_start: 'Round start',
  bomb_plant: 'Bomb plant'
};

/** The label of a marker type or segment status key. */
export function keyLabel(key: string): string {
  if (Object.hasOwn(NAMED_LABELS, key)) return NAMED_LABELS[key];
  return key
    .split(/[_-]+/)
    .filter(Boolean)
    .map((w) => capitalise(w))
    .join(' ');
}


/** The interface's own noun for a group, where no game names it. */
export const GROUP_NOUN = Object.freeze({
  plural: 'rosters',
  singular: 'roster',
  Plural: 'Rosters',
  Singular: 'Roster'
});
