/** The local-mode switch: remembers across restarts whether local mode is on, builds and installs
 * the adapter, and signs the interface in as the local user. */
import { KEPT_ASIDE_BODY, KEPT_ASIDE_TITLE, LocalAdapter, type KeptAsideNotice } from './adapter';
import type { LocalRecord, LocalUser } from './database';
import type { LocalVideoLink } from './povs';
import { ENABLED_KEY, default_local_storage, type LocalModeStorage } from './storage';
import { is_local_mode_token_pair, local_mode_tokens, type LocalTokens } from '$lib/shared/api/local-tokens';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

export const NOT_ACTIVE_TEXT = 'Local mode is not active.';

/** What the switch needs of the rest of the interface; the shared wiring passes the real ones. */
export interface LocalModeSwitchDeps {
  /** Installs the adapter that the service client hands every request to, or removes it. */
  setLocalAdapter(adapter: LocalAdapter | null): void;
  auth: {
    readonly tokens: LocalTokens | null | undefined;
    setTokens(pair: LocalTokens): void;
    setUser(user: LocalUser): void;
    logout(): void;
  };
  /** Tells the user once that an unreadable database was set aside. */
  tellKeptAside?(title: string, body: string, notice: KeptAsideNotice): void;
  makeStorage?(): LocalModeStorage;
}

export class LocalModeSwitch {
  #enabled = $state(false);
  #adapter: LocalAdapter | null = null;
  #storage: LocalModeStorage | null = null;
  readonly #deps: LocalModeSwitchDeps;

  constructor(deps: LocalModeSwitchDeps) {
    this.#deps = deps;
  }

  get enabled(): boolean {
    return this.#enabled;
  }

  get storage(): LocalModeStorage {
    this.#storage ??= (this.#deps.makeStorage ?? default_local_storage)();
    return this.#storage;
  }

  get adapter(): LocalAdapter {
    this.#adapter ??= this.#build();
    return this.#adapter;
  }

  /** Files a file on this machine as a POV of a session; only while local mode is on. */
  async registerVideo(link: LocalVideoLink): Promise<{ video: LocalRecord; pull: LocalRecord | null }> {
    if (!this.#enabled || !this.#adapter) throw new Error(NOT_ACTIVE_TEXT);
    const linked = await this.#adapter.registerLocalVideo(link);
    // The lists of POVs on screen (the library, a night's page) read again.
    localChanges.changed();
    return linked;
  }

  async hydrate(storage?: LocalModeStorage): Promise<boolean> {
    if (storage) this.#storage = storage;
    if ((await this.storage.getItem(ENABLED_KEY)) !== 'true') return false;
    await this.#start();
    return true;
  }

  async enable(storage?: LocalModeStorage): Promise<void> {
    if (storage) this.#storage = storage;
    // Written first, so a start that fails still comes back on at the next start-up.
    await this.storage.setItem(ENABLED_KEY, 'true');
    await this.#start();
  }

  async disable(): Promise<void> {
    try {
      await this.storage.removeItem(ENABLED_KEY);
    } finally {
      this.#deps.setLocalAdapter(null);
      this.#enabled = false;
      // The placeholder pair means nothing outside local mode; never leave it looking signed in.
      if (is_local_mode_token_pair(this.#deps.auth.tokens)) this.#deps.auth.logout();
    }
  }

  #build(): LocalAdapter {
    return new LocalAdapter(this.storage, {
      onKeptAside: (notice) => this.#deps.tellKeptAside?.(KEPT_ASIDE_TITLE, KEPT_ASIDE_BODY, notice)
    });
  }

  async #start(): Promise<void> {
    const adapter = this.#build();
    const user = await adapter.readUser();
    this.#adapter = adapter;
    this.#deps.setLocalAdapter(adapter);
    this.#enabled = true;
    this.#deps.auth.setTokens(local_mode_tokens());
    this.#deps.auth.setUser(user);
  }
}
