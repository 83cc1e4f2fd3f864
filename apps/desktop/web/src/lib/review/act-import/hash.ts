/** The fingerprint of a parse result, by which the service recognises a log it has seen before. */
import type { ActParseResult } from './state';

function sorted(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== 'object') return value;
  const src = value as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(src).sort()) out[key] = sorted(src[key]);
  return out;
}

/** Compact JSON with every object's keys in ascending order. JSON.stringify already writes the escapes
 * and the shortest number forms this needs, and null for numbers that are not finite. */
export function canonical_json(value: unknown): string {
  return JSON.stringify(sorted(value)) ?? 'null';
}

export async function act_source_hash(result: ActParseResult): Promise<string> {
  const whole = {
    fights: result.fights,
    encounters: result.encounters,
    markers: result.markers,
    sync_points: result.sync_points,
    zone_changes: result.zone_changes,
    local_player: result.local_player
  };
  const bytes = new TextEncoder().encode(canonical_json(whole));
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex;
}
