import { describe, expect, it } from 'vitest';
import { GameChips, chipsShown } from './game-chips.svelte';

describe('game chips', () => {
  it('takes the preference from the status, one change at a time, and "auto" for the chosen chip', async () => {
    let release!: () => void;
    const sent: string[] = [];
    const chips = new GameChips({
      get_act_status: async () => ({ game_pref: '', pending_games: 'cs2' }),
      set_active_game: (g) => {
        sent.push(g);
        return new Promise<void>((ok) => (release = ok));
      }
    });
    await chips.load();
    const games = [{ key: 'ffxiv', display_name: 'FFXIV' }, { key: 'cs2' }, { key: 'generic' }];
    expect(chips.chips(games)).toEqual([
      { key: 'ffxiv', label: 'FFXIV', chosen: false, pending: false },
      { key: 'cs2', label: 'cs2', chosen: false, pending: true }
    ]);
    const first = chips.choose('ffxiv');
    void chips.choose('cs2');
    release();
    await first;
    expect(chips.chosen).toBe('ffxiv');
    const again = chips.choose('ffxiv');
    release();
    await again;
    expect(sent).toEqual(['ffxiv', 'auto']);
    expect(chips.chosen).toBe('auto');
  });

  it('a refused change keeps the chosen chip; the row shows for groups whose game has event sources', async () => {
    const chips = new GameChips({ get_act_status: async () => ({ game_pref: 'cs2' }), set_active_game: async () => Promise.reject('nope') });
    await chips.load();
    await chips.choose('ffxiv');
    expect(chips.chosen).toBe('cs2');
    expect(chips.busy).toBe(false);
    expect(chipsShown(null, false)).toBe(true);
    expect(chipsShown({ key: 'generic', capabilities: { event_sources: [] } }, true)).toBe(false);
    expect(chipsShown({ key: 'ffxiv', capabilities: { event_sources: ['logfile'] } }, true)).toBe(true);
  });
});
