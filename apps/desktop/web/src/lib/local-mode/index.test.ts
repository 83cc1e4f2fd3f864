import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, auth } from '$lib/shared/api';
import { toasts } from '$lib/shared/stores/toasts.svelte';
import { LOCAL_MODE_HYDRATION_FAILED_TEXT, LocalModeStore, start_local_mode_at_start_up } from './index';
import { DB_KEY, ENABLED_KEY, MemoryStorage } from './storage';
import { WrappedStorage, is_database_key } from './test_support';

afterEach(async () => {
  await LocalModeStore.disable().catch(() => undefined);
  vi.restoreAllMocks();
});

describe('start-up of the interface', () => {
  it('brings local mode back into the shared service client and sign-in state', async () => {
    const storage = new MemoryStorage();
    storage.setItem(ENABLED_KEY, 'true');
    await LocalModeStore.hydrate(storage);
    expect(LocalModeStore.enabled).toBe(true);
    expect(api.localAdapter()).toBe(LocalModeStore.adapter);
    expect(auth.user).toMatchObject({ id: 'local-user' });
    expect(await api.get('/api/auth/me')).toMatchObject({ id: 'local-user' });
    await LocalModeStore.disable();
    expect(api.localAdapter()).toBeNull();
    expect(auth.isAuthenticated).toBe(false);
  });

  it('says once, as a toast, that an unreadable database was set aside', async () => {
    const storage = new MemoryStorage();
    storage.setItem(ENABLED_KEY, 'true');
    storage.setItem(DB_KEY, '{"version":1,"user":');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const before = toasts.items.length;
    expect(await LocalModeStore.hydrate(storage)).toBe(true);
    await api.get('/api/auth/me');
    const added = toasts.items.slice(before);
    expect(added).toHaveLength(1);
    expect(added[0]).toMatchObject({ tone: 'error', title: 'Local data could not be read' });
    expect(storage.asideKeys().map((k) => storage.getItem(k))).toEqual(['{"version":1,"user":']);
  });

  it('logs a failed hydration and starts normally', async () => {
    const storage = new WrappedStorage(new MemoryStorage());
    await storage.setItem(ENABLED_KEY, 'true');
    storage.failWrite = (key) => (is_database_key(key) ? new Error('Local storage write failed.') : undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(LocalModeStore.hydrate(storage)).rejects.toThrow('Local storage write failed.');
    expect(await start_local_mode_at_start_up(LocalModeStore)).toBe(false);
    expect(warn).toHaveBeenCalledWith(LOCAL_MODE_HYDRATION_FAILED_TEXT, expect.any(Error));
    expect(LocalModeStore.enabled).toBe(false);
    expect(api.localAdapter()).toBeNull();
  });
});
