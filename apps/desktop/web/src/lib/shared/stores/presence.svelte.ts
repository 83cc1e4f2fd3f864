/** Who in the watched group is recording which session, polled at the service's heartbeat. */
import type { ApiClient } from '../api/client';
import { api } from '../api/instance';
import { apiPath } from '../api/endpoints';

export interface PresenceEntry {
  session_id: string;
  username: string;
  character_name?: string | null;
}

export const DEFAULT_HEARTBEAT_S = 30;

export class PresenceStore {
  entries = $state<PresenceEntry[]>([]);
  #groupId: string | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #heartbeatMs = DEFAULT_HEARTBEAT_S * 1000;
  #generation = 0;
  readonly #client: () => ApiClient;

  constructor(client: ApiClient | (() => ApiClient) = api) {
    this.#client = typeof client === 'function' ? client : () => client;
  }

  /** Stops an earlier watch; for a group, loads at once and then every heartbeat. */
  watch(groupId: string | null | undefined): void {
    this.#stop();
    this.#groupId = groupId || null;
    if (this.#groupId) void this.#poll(++this.#generation);
  }

  unwatch(): void {
    this.#stop();
    this.#groupId = null;
    this.entries = [];
  }

  recordersOf(sessionId: string): PresenceEntry[] {
    return this.entries.filter((e) => e.session_id === sessionId);
  }

  #stop(): void {
    this.#generation++;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
  }

  async #poll(gen: number): Promise<void> {
    const id = this.#groupId;
    if (!id) return;
    try {
      const reply = await this.#client().get<{ recording?: unknown; heartbeat_seconds?: unknown }>(apiPath`/api/groups/${id}/presence`);
      if (gen !== this.#generation) return;
      const list = Array.isArray(reply?.recording) ? reply.recording : [];
      this.entries = list.filter((e): e is PresenceEntry => !!e && typeof e === 'object' && typeof e.session_id === 'string');
      const beat = Number(reply?.heartbeat_seconds);
      if (Number.isFinite(beat) && beat > 0) this.#heartbeatMs = beat * 1000;
    } catch {
      if (gen !== this.#generation) return;
      this.entries = [];
    }
    if (typeof window !== 'undefined') this.#timer = setTimeout(() => void this.#poll(gen), this.#heartbeatMs);
  }
}

export const presenceStore = new PresenceStore();
