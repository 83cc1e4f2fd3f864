/** How many POVs of each segment a session keeps, and its favourite mark. */
import type { GameVocabulary } from '$lib/shared/vocabulary';
import type { Session } from '$lib/shared/api/records';

export type PovRetention = 'all' | 'keep_2' | 'primary_only';
export const POV_RETENTION_OPTIONS: readonly PovRetention[] = Object.freeze(['all', 'keep_2', 'primary_only']);

/** The fields of a session the retention rules read. */
export type RetentionSession = Pick<Session, 'pov_retention' | 'favorited_at'>;

export interface RetentionVideo {
  fight_id?: string | null;
  take_of?: string | null;
  [key: string]: unknown;
}

export type RetentionDecision =
  | { kind: 'noop' }
  | { kind: 'save' }
  | { kind: 'confirm'; povs: number | null; segments: number };

export function is_favorite(session: RetentionSession): boolean {
  return !!session.favorited_at;
}

export function favorite_toggle_body(session: RetentionSession): { favorited: boolean } {
  return { favorited: !is_favorite(session) };
}

export function pov_retention_of(session: RetentionSession): PovRetention {
  const v = session.pov_retention;
  return v === 'keep_2' || v === 'primary_only' ? v : 'all';
}

/** Null means no limit. */
export function keep_count_of(value: string | null | undefined): number | null {
  if (value === 'keep_2') return 2;
  if (value === 'primary_only') return 1;
  return null;
}

export function pov_retention_text(value: string | null | undefined, vocabulary: GameVocabulary): { label: string; detail: string } {
  const seg = vocabulary.segment;
  if (value === 'keep_2') {
    return { label: `Two per ${seg}`, detail: `Keeps the first two POVs uploaded to each ${seg} and deletes the rest.` };
  }
  if (value === 'primary_only') {
    return { label: `One per ${seg}`, detail: `Keeps only the first POV uploaded to each ${seg} and deletes the rest.` };
  }
  return { label: 'All POVs', detail: `Every POV uploaded to each ${seg} stays.` };
}

/** POVs a choice would delete. Later takes never count; POVs on no segment thin as one group. */
export function pov_excess(videos: readonly RetentionVideo[], value: string | null | undefined): { povs: number; segments: number } {
  const keep = keep_count_of(value);
  if (keep === null) return { povs: 0, segments: 0 };
  const sizes = new Map<string | null, number>();
  for (const v of videos) {
    if (v.take_of) continue;
    const key = v.fight_id ?? null;
    sizes.set(key, (sizes.get(key) ?? 0) + 1);
  }
  let povs = 0;
  let segments = 0;
  for (const [fight, size] of sizes) {
    const over = size - keep;
    if (over <= 0) continue;
    povs += over;
    if (fight !== null) segments += 1;
  }
  return { povs, segments };
}

export function pov_retention_decision(
  current: string | null | undefined,
  chosen: string | null | undefined,
  videos: readonly RetentionVideo[] | null | undefined
): RetentionDecision {
  const cur = pov_retention_of({ pov_retention: current });
  const next = pov_retention_of({ pov_retention: chosen });
  // Going back to every POV deletes nothing, so it never asks.
  if (next === 'all') return cur === 'all' ? { kind: 'noop' } : { kind: 'save' };
  if (!videos) return next === cur ? { kind: 'noop' } : { kind: 'confirm', povs: null, segments: 0 };
  const excess = pov_excess(videos, next);
  if (excess.povs === 0) return next === cur ? { kind: 'noop' } : { kind: 'save' };
  // Even an unchanged choice asks: that is how POVs uploaded since are thinned.
  return { kind: 'confirm', povs: excess.povs, segments: excess.segments };
}
