import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ApiClient } from '$lib/shared/api/client';
import { GroupsStore } from './groups.svelte';
import { startFakeService, type FakeService } from '../../../../tests/harness/fake-service';

describe('GroupsStore', () => {
  let svc: FakeService;
  beforeEach(async () => (svc = await startFakeService({ maxLifetimeMs: 30_000 })));
  afterEach(() => svc.close());

  it('two loads answered in reverse order keep the second reply, and both return after it', async () => {
    let call = 0;
    svc.route('GET', '/api/groups', () => {
      call++;
      return call === 1 ? { json: [{ id: 'old', name: 'old' }], delayMs: 150 } : { json: [{ id: 'new', name: 'new' }], delayMs: 20 };
    });
    const store = new GroupsStore(new ApiClient({ baseUrl: svc.url }));
    const first = store.load().then(() => store.groups.map((g) => g.id));
    const second = store.load().then(() => store.groups.map((g) => g.id));
    expect(await second).toEqual(['new']);
    expect(await first).toEqual(['new']);
    expect(store.groups.map((g) => g.id)).toEqual(['new']);
    expect(store.loading).toBe(false);
  });

  it('a load whose reply comes first still returns only once the newer list is in', async () => {
    let call = 0;
    svc.route('GET', '/api/groups', () => {
      call++;
      return call === 1 ? { json: [{ id: 'first', name: 'first' }], delayMs: 10 } : { json: [{ id: 'second', name: 'second' }], delayMs: 120 };
    });
    const store = new GroupsStore(new ApiClient({ baseUrl: svc.url }));
    const first = store.load().then(() => store.groups.map((g) => g.id));
    await new Promise((r) => setTimeout(r, 1));
    void store.load();
    expect(await first).toEqual(['second']);
  });

  it('a failure keeps the list and reports the message, or the fallback', async () => {
    const store = new GroupsStore(new ApiClient({ baseUrl: svc.url }));
    svc.route('GET', '/api/groups', () => [{ id: 'a', name: 'A' }]);
    await store.load();
    svc.route('GET', '/api/groups', () => ({ status: 503, json: { error: 'down', message: 'Service is down', status: 503 } }));
    await store.load();
    expect(store.error).toBe('Service is down');
    expect(store.groups.map((g) => g.id)).toEqual(['a']);
    const offline = new GroupsStore(new ApiClient({ baseUrl: 'http://127.0.0.1:1' }));
    await offline.load();
    expect(offline.error).toBeTruthy();
  });

  it('games load, and fall back to an empty list', async () => {
    const store = new GroupsStore(new ApiClient({ baseUrl: svc.url }));
    svc.route('GET', '/api/groups/games', () => [{ key: 'ffxiv' }]);
    await store.loadGames();
    expect(store.games).toEqual([{ key: 'ffxiv' }]);
    svc.route('GET', '/api/groups/games', () => ({ status: 500, text: 'x' }));
    await store.loadGames();
    expect(store.games).toEqual([]);
  });

  it('create posts the three fields and puts the new group first; applyGroup replaces in place', async () => {
    svc.route('POST', '/api/groups', (req) => ({ id: 'n', ...(req.json as object) }));
    const store = new GroupsStore(new ApiClient({ baseUrl: svc.url }));
    store.groups = [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }];
    await store.create('Night Crew', 'ffxiv', null);
    expect(svc.requests[0].json).toStrictEqual({ name: 'Night Crew', game_key: 'ffxiv' });
    await store.create('Day Crew', 'ffxiv', 'Scrims');
    expect(svc.requests[1].json).toStrictEqual({ name: 'Day Crew', game_key: 'ffxiv', description: 'Scrims' });
    store.applyGroup({ id: 'b', name: 'B2' });
    expect(store.groups.map((g) => `${g.id}:${g.name}`)).toEqual(['n:Day Crew', 'a:A', 'b:B2']);
  });
});
