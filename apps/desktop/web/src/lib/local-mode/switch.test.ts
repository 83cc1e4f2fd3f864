import { describe, expect, it, vi } from 'vitest';
import type { LocalAdapter } from './adapter';
import { DB_KEY, ENABLED_KEY, MemoryStorage, type LocalModeStorage } from './storage';
import { LocalModeSwitch, type LocalModeSwitchDeps } from './switch.svelte';
import { TestProfile, WrappedStorage, is_database_key } from './test_support';
import { local_mode_tokens, type LocalTokens } from '$lib/shared/api/local-tokens';

function harness() {
  const installed: (LocalAdapter | null)[] = [];
  const auth = {
    tokens: null as LocalTokens | null,
    user: null as unknown,
    setTokens(pair: LocalTokens) {
      this.tokens = pair;
    },
    setUser(user: unknown) {
      this.user = user;
    },
    logout() {
      this.tokens = null;
      this.user = null;
    }
  };
  const told = vi.fn();
  const deps: LocalModeSwitchDeps = { setLocalAdapter: (a) => installed.push(a), auth, tellKeptAside: told };
  return { installed, auth, told, make: () => new LocalModeSwitch(deps) };
}

describe('LocalModeSwitch', () => {
  it('enable starts local mode; after a restart hydrate brings it back signed in as the local user', async () => {
    const profile = new TestProfile();
    const first = harness();
    const sw = first.make();
    expect(sw.enabled).toBe(false);
    await sw.enable(profile.storage());
    expect(sw.enabled).toBe(true);
    expect(profile.web.getItem(ENABLED_KEY)).toBe('true');
    expect(first.installed).toEqual([sw.adapter]);
    expect(first.auth.tokens).toEqual(local_mode_tokens());
    expect(first.auth.user).toMatchObject({ id: 'local-user', username: 'Local Player' });
    await sw.adapter.request('PATCH', '/api/users/me', { username: 'Restarted' });

    const after = harness();
    const again = after.make();
    expect(await again.hydrate(profile.storage())).toBe(true);
    expect(again.enabled).toBe(true);
    expect(after.installed).toHaveLength(1);
    expect(after.auth.user).toMatchObject({ username: 'Restarted' });
    expect(await again.adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Restarted' });
  });

  it('hydrate answers false and changes nothing when the switch is off', async () => {
    const h = harness();
    const sw = h.make();
    const storage = new MemoryStorage();
    expect(await sw.hydrate(storage)).toBe(false);
    expect(sw.enabled).toBe(false);
    expect(h.installed).toEqual([]);
    expect(h.auth.tokens).toBeNull();
    expect(sw.storage).toBe(storage);
    expect(storage.getItem(DB_KEY)).toBeNull();
  });

  it('disable removes the switch, uninstalls the adapter and clears the local pair', async () => {
    const profile = new TestProfile();
    const h = harness();
    const sw = h.make();
    await sw.enable(profile.storage());
    await sw.disable();
    expect(sw.enabled).toBe(false);
    expect(h.installed.at(-1)).toBeNull();
    expect(profile.web.getItem(ENABLED_KEY)).toBeNull();
    expect(h.auth.tokens).toBeNull();
    expect(await h.make().hydrate(profile.storage())).toBe(false);
  });

  it('disable leaves a real sign-in alone', async () => {
    const h = harness();
    const sw = h.make();
    await sw.enable(new MemoryStorage());
    h.auth.setTokens({ token: 'a.b.c', refresh_token: 'r' });
    await sw.disable();
    expect(h.auth.tokens).toEqual({ token: 'a.b.c', refresh_token: 'r' });
  });

  it('disable ends local mode in the interface even when the switch cannot be removed', async () => {
    const h = harness();
    const sw = h.make();
    const storage = new WrappedStorage(new MemoryStorage());
    await sw.enable(storage);
    storage.removeItem = () => Promise.reject(new Error('Local storage delete failed.'));
    await expect(sw.disable()).rejects.toThrow('Local storage delete failed.');
    expect(sw.enabled).toBe(false);
    expect(h.installed.at(-1)).toBeNull();
  });

  it('a start whose database cannot be read keeps the previous state, but the switch stays set', async () => {
    const h = harness();
    const sw = h.make();
    const storage = new WrappedStorage(new MemoryStorage());
    storage.failWrite = (key) => (is_database_key(key) ? new Error('Local storage write failed.') : undefined);
    await expect(sw.enable(storage)).rejects.toThrow('Local storage write failed.');
    expect(sw.enabled).toBe(false);
    expect(h.installed).toEqual([]);
    expect(h.auth.tokens).toBeNull();
    expect(await storage.getItem(ENABLED_KEY)).toBe('true');
  });

  it('tells the user once when the stored database was set aside', async () => {
    const h = harness();
    const sw = h.make();
    const storage: LocalModeStorage = new MemoryStorage();
    await storage.setItem(ENABLED_KEY, 'true');
    await storage.setItem(DB_KEY, '{"broken":');
    expect(await sw.hydrate(storage)).toBe(true);
    await sw.adapter.request('GET', '/api/auth/me');
    expect(h.told).toHaveBeenCalledTimes(1);
    expect(h.told.mock.calls[0][0]).toBe('Local data could not be read');
  });

  it('builds its adapter over the default storage before any start', () => {
    const h = harness();
    const sw = h.make();
    expect(sw.adapter.storage).toBe(sw.storage);
    expect(h.installed).toEqual([]);
  });
});

describe('LocalModeSwitch with the real service client and sign-in state', () => {
  async function wired() {
    const { ApiClient, AuthStore, configureServiceClient, persistTokens } = await import('$lib/shared/api');
    const fetches: string[] = [];
    const api = new ApiClient({
      baseUrl: 'http://127.0.0.1:9',
      fetch: (async (input: RequestInfo | URL) => {
        fetches.push(String(input));
        throw new TypeError('network is not for local mode');
      }) as typeof fetch
    });
    const auth = new AuthStore(api);
    configureServiceClient(api, auth);
    const sw = new LocalModeSwitch({ setLocalAdapter: (a) => api.setLocalAdapter(a), auth });
    return { api, auth, sw, fetches, persistTokens };
  }

  it('answers every call locally, signs in as the local user, and gives the network nothing', async () => {
    const { api, auth, sw, fetches } = await wired();
    await sw.enable(new TestProfile().storage());
    expect(auth.isAuthenticated).toBe(true);
    expect(auth.user).toMatchObject({ id: 'local-user' });

    expect(await api.get('/api/auth/me')).toMatchObject({ id: 'local-user' });
    expect(await api.patch('/api/users/me', { timezone: 'Asia/Tokyo' })).toMatchObject({ timezone: 'Asia/Tokyo' });
    expect(await auth.login({ email: 'someone@example.org', password: 'pw' })).toMatchObject({ tokens: local_mode_tokens() });
    expect(await auth.refresh()).toBe(true);
    await expect(api.get('/api/notifications?limit=5')).rejects.toMatchObject({
      status: 404,
      message: 'Local endpoint not implemented: GET /api/notifications'
    });
    // Upload steps reach the adapter too, and have nothing to do for a linked file.
    const [night] = (await api.get('/api/groups/local-static/sessions')) as { id: string }[];
    expect(await api.postBytes(`/api/sessions/${night.id}/videos/upload?part=1`, new Uint8Array([1]))).toEqual({ ok: true });
    await expect(api.postBytes('/api/sessions/x/videos/upload', new Uint8Array([1]))).rejects.toMatchObject({
      status: 404,
      message: 'Session not found.'
    });
    expect(fetches).toEqual([]);

    await sw.disable();
    expect(auth.tokens).toBeNull();
    await expect(api.get('/api/auth/me')).rejects.toThrow('network is not for local mode');
    expect(fetches).toHaveLength(1);
  });

  it('never hands the local pair to the back end token store', async () => {
    const { installFakeBridge, uninstallFakeBridge } = await import('../../../tests/harness/fake-bridge');
    const fake = installFakeBridge({ store_tokens: { ok: null } });
    try {
      const { auth, sw, persistTokens } = await wired();
      await sw.enable(new MemoryStorage());
      await auth.login({ email: 'a@b.c', password: 'x' });
      await persistTokens(auth);
      expect(fake.calls.filter((c) => c.command === 'store_tokens')).toEqual([]);
      auth.setTokens({ token: 'real.token.pair', refresh_token: 'r' });
      await persistTokens(auth);
      expect(fake.calls.filter((c) => c.command === 'store_tokens')).toHaveLength(1);
    } finally {
      uninstallFakeBridge();
    }
  });
});
