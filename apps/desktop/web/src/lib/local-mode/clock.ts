/** Time and id sources of local mode. Handlers get them injected through `RouteContext`, so a test
 * can fix both and compare whole replies. */

export type IdPrefix =
  | 'group'
  | 'session'
  | 'pull'
  | 'video'
  | 'marker'
  | 'comment'
  | 'act'
  | 'hash'
  | 'sync'
  | 'pos'
  | 'mech'
  | 'invite'
  | 'document'
  | 'availability-exception';

export interface RouteContext {
  /** Current time in milliseconds since the epoch. */
  now: () => number;
  /** A new record id: the prefix, a hyphen and a random part. */
  newId: (prefix: IdPrefix) => string;
}

/** An instant as local mode writes it: ISO 8601 UTC with milliseconds. */
export function local_now(ms: number): string {
  return new Date(ms).toISOString();
}

/** Milliseconds of a stored instant; anything missing or unreadable counts as the epoch. */
export function instant_ms(value: unknown): number {
  if (typeof value !== 'string' || value === '') return 0;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : 0;
}

/** Nearest integer, halves toward positive infinity (2.5 → 3, -2.5 → -2). */
export function round_half_up(value: number): number {
  return Math.floor(value + 0.5);
}

interface RandomSource {
  randomUUID?: () => string;
}

/** The random part of an id: a v4 UUID, or time and a random fraction in base 36 where the webview
 * has no UUID source. */
export function random_id_part(
  random: RandomSource | undefined = globalThis.crypto,
  now: () => number = Date.now,
  fraction: () => number = Math.random
): string {
  if (random && typeof random.randomUUID === 'function') return random.randomUUID();
  const digits = fraction().toString(36).replace(/^0\./, '');
  return `${now().toString(36)}-${digits}`;
}

export function make_id(prefix: IdPrefix, random?: RandomSource, now?: () => number, fraction?: () => number): string {
  return `${prefix}-${random_id_part(random, now, fraction)}`;
}

export function system_context(): RouteContext {
  return { now: () => Date.now(), newId: (prefix) => make_id(prefix) };
}
