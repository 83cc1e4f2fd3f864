import { describe, expect, it } from 'vitest';
import { library_meta, progress_cells, progress_title, tier_encounters, tier_options, type CatalogEncounter, type EncounterProgress } from './progress';

const enc = (key: string, tier: string, sort: number): CatalogEncounter => ({
  key, short_name: key.toUpperCase(), display_name: `Fight ${key}`, tier_key: tier, tier_display_name: `Tier ${tier}`, tier_sort_order: sort
});
const prog = (key: string, tier: string, over: Partial<EncounterProgress> = {}): EncounterProgress => ({
  encounter_key: key, encounter_short_name: key.toUpperCase(), tier_key: tier, tier_display_name: `Tier ${tier}`,
  total_pulls: 4, total_clears: 0, best_boss_hp_pct: null, ...over
});

const CATALOG = [enc('b1', 'b', 2), enc('a1', 'a', 1), enc('a2', 'a', 1), enc('b2', 'b', 2)];

describe('tier progression', () => {
  it('lists each tier once, by sort order', () => {
    expect(tier_options(CATALOG)).toEqual([
      { key: 'a', label: 'Tier a', sort: 1 },
      { key: 'b', label: 'Tier b', sort: 2 }
    ]);
    expect(tier_encounters(CATALOG, 'b').map((e) => e.key)).toEqual(['b1', 'b2']);
    expect(tier_encounters(CATALOG, null)).toHaveLength(4);
  });

  it.each([
    ['37.4 % left', { best_boss_hp_pct: 37.4 }, { percent: 63, status: 'prog' }],
    ['0 % left without a clear', { best_boss_hp_pct: 0 }, { percent: 100, status: 'prog' }],
    ['120 % left', { best_boss_hp_pct: 120 }, { percent: 0, status: 'prog' }],
    ['no health recorded', { best_boss_hp_pct: null }, { percent: 0, status: 'prog' }],
    ['a clear', { total_clears: 1, best_boss_hp_pct: 50 }, { percent: 100, status: 'clear' }]
  ])('%s', (_n, over, expected) => {
    const [cell] = progress_cells([prog('a1', 'a', over)], 'a', [enc('a1', 'a', 1)]);
    expect(cell).toEqual({ key: 'a1', short: 'A1', ...expected });
  });

  it('locks an encounter without pulls, takes cells from progress without a catalogue, and names the title', () => {
    const progress = [prog('b1', 'b', { best_boss_hp_pct: 10 }), prog('a1', 'a', { best_boss_hp_pct: 50 })];
    expect(progress_cells(progress, 'a', tier_encounters(CATALOG, 'a'))).toEqual([
      { key: 'a1', short: 'A1', percent: 50, status: 'prog' },
      { key: 'a2', short: 'A2', percent: 0, status: 'locked' }
    ]);
    expect(progress_cells(progress, null, []).map((c) => c.key)).toEqual(['b1', 'a1']);
    expect(progress_title(progress, 'a')).toBe('Tier a');
    expect(progress_title(progress, null)).toBe('Tier b');
    expect(progress_title([], 'a')).toBe('Tier');
  });

  it('words the library meta line', () => {
    expect(library_meta(undefined)).toBe('No pulls saved');
    expect(library_meta(prog('a1', 'a'))).toBe('4 pulls saved');
    expect(library_meta(prog('a1', 'a', { total_clears: 1 }))).toBe('4 pulls saved · 1 clear');
    expect(library_meta(prog('a1', 'a', { total_clears: 2 }))).toBe('4 pulls saved · 2 clears');
  });
});
