/**
 * Who in a group records which session. Watching polls the list for a dashboard; beating tells the
 * service, while this member records, which session they record into, and learns tonight's session
 * ("the night") and the service's clock from the replies.
 */
import type { ApiClient } from '../api/client';
import { api } from '../api/instance';
import { createEndpoints } from '../api/endpoints';
import type { PresenceReply } from '../api/records';
export type { PresenceReply };

export interface PresenceEntry {
  session_id: string;
  username: string;
  character_name?: string | null;
}

export interface Night {
  id: string;
  title: string;
  opened: boolean;
  at: number;
}

export interface PresenceOptions {
  now?: () => number;
  /** Gets each heartbeat's round trip (sent at t0, answered at t1) with the service's time. */
  onClockSample?: (t0: number, t1: number, serverAtMs: number) => void;
}

export const DEFAULT_HEARTBEAT_S = 30;

function entriesOf(reply: PresenceReply | null | undefined): PresenceEntry[] {
  const list = Array.isArray(reply?.recording) ? reply.recording : [];
  return list.filter((e): e is PresenceEntry => !!e && typeof e === 'object' && typeof e.session_id === 'string');
}

export class PresenceStore {
  entries = $state<PresenceEntry[]>([]);
  night = $state<Night | null>(null);
  beatingGroup = $state<string | null>(null);
  #groupId: string | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #beatTimer: ReturnType<typeof setTimeout> | null = null;
  #heartbeatMs = DEFAULT_HEARTBEAT_S * 1000;
  #generation = 0;
  #beatGeneration = 0;
  #sessionFn: (() => string | null) | null = null;
  readonly #client: () => ApiClient;
  readonly #now: () => number;
  /** Set by the clock-offset keeper; each heartbeat with the service's time reports to it. */
  onClockSample: PresenceOptions['onClockSample'];

  constructor(client: ApiClient | (() => ApiClient) = api, options: PresenceOptions = {}) {
    this.#client = typeof client === 'function' ? client : () => client;
    this.#now = options.now ?? (() => Date.now());
    this.onClockSample = options.onClockSample;
  }

  get beating(): boolean {
    return this.beatingGroup !== null;
  }
  get heartbeatMs(): number {
    return this.#heartbeatMs;
  }

  /** Stops an earlier watch; for a group, loads at once and then every heartbeat. */
  watch(groupId: string | null | undefined): void {
    if (groupId && groupId === this.#groupId) return;
    this.#stop();
    this.#groupId = groupId || null;
    if (this.#groupId) void this.#poll(++this.#generation);
  }

  unwatch(): void {
    this.#stop();
    this.#groupId = null;
    if (!this.beating) this.entries = [];
  }

  recordersOf(sessionId: string): PresenceEntry[] {
    return this.entries.filter((e) => e.session_id === sessionId);
  }

  startBeating(groupId: string, session: () => string | null): void {
    if (this.beatingGroup === groupId) {
      this.#sessionFn = session;
      return;
    }
    this.stopBeating();
    this.#sessionFn = session;
    this.beatingGroup = groupId;
    this.night = null;
    void this.#beat(++this.#beatGeneration);
  }

  beatNow(): void {
    if (!this.beatingGroup) return;
    void this.#beat(++this.#beatGeneration);
  }

  stopBeating(): void {
    const group = this.beatingGroup;
    this.#beatGeneration++;
    if (this.#beatTimer) clearTimeout(this.#beatTimer);
    this.#beatTimer = null;
    this.#sessionFn = null;
    this.beatingGroup = null;
    if (!group) return;
    createEndpoints(this.#client())
      .presenceApi.stop(group)
      .then((reply) => {
        this.entries = entriesOf(reply);
      })
      .catch(() => undefined);
  }

  #takeInterval(reply: PresenceReply | null | undefined): void {
    const beat = Number(reply?.heartbeat_seconds);
    if (Number.isFinite(beat) && beat > 0) this.#heartbeatMs = beat * 1000;
  }

  async #beat(gen: number): Promise<void> {
    const group = this.beatingGroup;
    if (!group) return;
    if (this.#beatTimer) clearTimeout(this.#beatTimer);
    this.#beatTimer = null;
    try {
      const t0 = this.#now();
      const reply = await createEndpoints(this.#client()).presenceApi.beat(group, this.#sessionFn?.() ?? null);
      const t1 = this.#now();
      if (gen !== this.#beatGeneration) return;
      if (typeof reply?.server_at_ms === 'number') this.onClockSample?.(t0, t1, reply.server_at_ms);
      this.entries = entriesOf(reply);
      this.#takeInterval(reply);
      if (typeof reply?.session_id === 'string' && reply.session_id) {
        const id = reply.session_id;
        const stillOpened = this.night?.id === id && this.night.opened;
        this.night = {
          id,
          title: typeof reply.session_title === 'string' ? reply.session_title : '',
          opened: reply.session_opened === true || stillOpened,
          at: t1
        };
      }
    } catch {
      // A lost beat is made up for by the next one.
    }
    if (gen !== this.#beatGeneration) return;
    this.#beatTimer = setTimeout(() => void this.#beat(gen), this.#heartbeatMs);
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
      const reply = await createEndpoints(this.#client()).presenceApi.list(id);
      if (gen !== this.#generation) return;
      this.entries = entriesOf(reply);
      this.#takeInterval(reply);
    } catch {
      if (gen !== this.#generation) return;
      this.entries = [];
    }
    if (typeof window !== 'undefined') this.#timer = setTimeout(() => void this.#poll(gen), this.#heartbeatMs);
  }
}

export const presenceStore = new PresenceStore();
