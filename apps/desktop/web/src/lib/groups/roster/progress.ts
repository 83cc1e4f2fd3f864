/** Tier progression and the fight library: the tiers of the catalogue, the encounters of the chosen
 * tier, and one cell per encounter from the group's summary. */
import type { CatalogEncounter, EncounterProgress } from '$lib/shared/api/records';
export type { CatalogEncounter, EncounterProgress };

export interface TierOption {
  key: string;
  label: string;
  sort: number;
}

export interface ProgressCell {
  key: string;
  short: string;
  percent: number;
  status: 'clear' | 'prog' | 'locked';
}

export function tier_options(encounters: readonly CatalogEncounter[]): TierOption[] {
  const seen = new Map<string, TierOption>();
  for (const e of encounters) {
    if (!seen.has(e.tier_key)) seen.set(e.tier_key, { key: e.tier_key, label: e.tier_display_name, sort: e.tier_sort_order });
  }
  // Array sort is stable, so equal orders keep their catalogue order.
  return [...seen.values()].sort((a, b) => a.sort - b.sort);
}

export function selected_tier(picked: string | null, activeTierKey: string | null | undefined): string | null {
  return picked ?? activeTierKey ?? null;
}

export function tier_encounters(encounters: readonly CatalogEncounter[], tier: string | null): CatalogEncounter[] {
  return tier === null ? [...encounters] : encounters.filter((e) => e.tier_key === tier);
}

function cell(key: string, short: string, entry: EncounterProgress | undefined): ProgressCell {
  if (!entry) return { key, short, percent: 0, status: 'locked' };
  if (entry.total_clears > 0) return { key, short, percent: 100, status: 'clear' };
  const hp = entry.best_boss_hp_pct;
  const percent = typeof hp === 'number' ? Math.min(100, Math.max(0, Math.round(100 - hp))) : 0;
  return { key, short, percent, status: 'prog' };
}

export function progress_cells(
  progress: readonly EncounterProgress[],
  activeTier: string | null,
  encounters: readonly CatalogEncounter[]
): ProgressCell[] {
  const relevant = activeTier === null ? progress : progress.filter((p) => p.tier_key === activeTier);
  const byKey = new Map<string, EncounterProgress>();
  for (const p of relevant) byKey.set(p.encounter_key, p);
  if (encounters.length > 0) {
    return encounters
      .filter((e) => activeTier === null || e.tier_key === activeTier)
      .map((e) => cell(e.key, e.short_name, byKey.get(e.key)));
  }
  return relevant.map((p) => cell(p.encounter_key, p.encounter_short_name, byKey.get(p.encounter_key)));
}

export function progress_title(progress: readonly EncounterProgress[], activeTier: string | null): string {
  const ofTier = activeTier === null ? undefined : progress.find((p) => p.tier_key === activeTier);
  return (ofTier ?? progress[0])?.tier_display_name ?? 'Tier';
}

export function library_meta(entry: EncounterProgress | undefined): string {
  if (!entry) return 'No pulls saved';
  const clears = entry.total_clears > 0 ? `· ${entry.total_clears} clear${entry.total_clears === 1 ? '' : 's'}` : '';
  return `${entry.total_pulls} pulls saved ${clears}`.trimEnd();
}
