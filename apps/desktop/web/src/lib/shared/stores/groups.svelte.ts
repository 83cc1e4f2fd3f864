/** The viewer's groups and the games the service knows. Overlapping loads settle on the newest. */
import type { ApiClient } from '../api/client';
import { api } from '../api/instance';
import { createEndpoints, type NewGroup } from '../api/endpoints';
import type { Game } from '../vocabulary';

export interface Entitlements {
  can_manage_members: boolean;
  can_manage_sessions: boolean;
  can_call_segments: boolean;
  can_transfer_ownership: boolean;
}

export interface Group {
  id: string;
  name: string;
  game_key?: string;
  game?: Game | null;
  role?: string;
  member_count?: number;
  storage_used_bytes?: number;
  storage_limit_bytes?: number;
  entitlements?: Entitlements;
  [key: string]: unknown;
}

export const GROUPS_LOAD_FAILED_TEXT = 'Failed to load your rosters';

export class GroupsStore {
  groups = $state<Group[]>([]);
  games = $state<Game[]>([]);
  loading = $state(false);
  error = $state<string | null>(null);
  #generation = 0;
  #newest: Promise<void> = Promise.resolve();
  readonly #client: () => ApiClient;

  constructor(client: ApiClient | (() => ApiClient) = api) {
    this.#client = typeof client === 'function' ? client : () => client;
  }

  /** Returns once the newest list has arrived, even when later loads started meanwhile. */
  async load(): Promise<void> {
    const gen = ++this.#generation;
    let waited = this.#fetch(gen);
    this.#newest = waited;
    await waited;
    // Each pass waits for a load started meanwhile, so this ends once no newer load exists.
    while (this.#newest !== waited) {
      waited = this.#newest;
      await waited;
    }
  }

  async #fetch(gen: number): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      const reply = await createEndpoints(this.#client()).groupsApi.list();
      if (gen === this.#generation) this.groups = reply;
    } catch (e) {
      if (gen === this.#generation) this.error = e instanceof Error && e.message ? e.message : GROUPS_LOAD_FAILED_TEXT;
    } finally {
      if (gen === this.#generation) this.loading = false;
    }
  }

  async loadGames(): Promise<void> {
    try {
      this.games = await createEndpoints(this.#client()).groupsApi.games();
    } catch {
      this.games = [];
    }
  }

  /** An absent (null) description is left out of the request, not sent empty. */
  async create(name: string, gameKey: string, description?: string | null): Promise<Group> {
    const body: NewGroup = { name, game_key: gameKey };
    if (description != null) body.description = description;
    const group = await createEndpoints(this.#client()).groupsApi.create(body);
    this.applyGroup(group);
    return group;
  }

  /** A new group goes first; a known id is replaced where it stands. */
  applyGroup(group: Group): void {
    const i = this.groups.findIndex((g) => g.id === group.id);
    if (i < 0) this.groups = [group, ...this.groups];
    else this.groups = this.groups.map((g, j) => (j === i ? group : g));
  }
}

export const groupsStore = new GroupsStore();
