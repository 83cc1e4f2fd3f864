/** The recorder's game preference as the sidebar's chips show and change it, one change at a time. */
import { capabilities_of, type Game } from '$lib/shared/vocabulary';

export const AUTO_GAME = 'auto';

export interface GameChipsDeps {
  get_act_status(): Promise<{ game_pref?: string | null; pending_games?: string | null }>;
  set_active_game(game: string): Promise<unknown>;
}

export interface GameChip {
  key: string;
  label: string;
  chosen: boolean;
  pending: boolean;
}

/** Chips show when no group is active or the active group's game reports events by itself. */
export function chipsShown(activeGame: Game | null | undefined, hasActiveGroup: boolean): boolean {
  return !hasActiveGroup || capabilities_of(activeGame).event_sources.length > 0;
}

export class GameChips {
  chosen = $state(AUTO_GAME);
  pending = $state('');
  busy = $state(false);
  readonly #deps: GameChipsDeps;

  constructor(deps: GameChipsDeps) {
    this.#deps = deps;
  }

  async load(): Promise<void> {
    try {
      const s = await this.#deps.get_act_status();
      this.chosen = s?.game_pref || AUTO_GAME;
      this.pending = s?.pending_games ?? '';
    } catch {
      // No status: every chip stays unchosen.
    }
  }

  chips(games: Game[]): GameChip[] {
    return games
      .filter((g) => g.key !== 'generic')
      .map((g) => ({
        key: g.key,
        label: g.display_name || g.key,
        chosen: g.key === this.chosen,
        pending: !!this.pending && this.pending.includes(g.key)
      }));
  }

  /** Choosing the chosen chip again goes back to "auto". */
  async choose(key: string): Promise<void> {
    if (this.busy) return;
    const next = this.chosen === key ? AUTO_GAME : key;
    this.busy = true;
    try {
      await this.#deps.set_active_game(next);
      this.chosen = next;
    } catch {
      // The back end keeps its preference; so does the chip row.
    } finally {
      this.busy = false;
    }
  }
}
