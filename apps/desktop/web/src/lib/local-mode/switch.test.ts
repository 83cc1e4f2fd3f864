import { describe, expect, it, vi } from 'vitest';
import type { LocalAdapter } from './adapter';
import { DB_KEY, ENABLED_KEY, MemoryStorage, type LocalModeStorage } from './storage';
import { LocalModeSwitch, type LocalModeSwitchDeps } from './switch.svelte';
import { TestProfile, WrappedStorage } from './test_support';
import { local_mode_tokens, type LocalTokens } from './tokens';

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
    storage.failWrite = (key) => (key === DB_KEY ? new Error('Local storage write failed.') : undefined);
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
