import { describe, expect, it, vi } from 'vitest';
import { LocalAdapter } from './adapter';
import { seed_database, type LocalDatabase, type LocalRecord } from './database';
import { LocalModeError, STORAGE_FULL_TEXT } from './errors';
import type { RouteResult } from './routing';
import { ASIDE_KEY_PREFIX, DB_KEY, MemoryStorage, PAGED_KEY_PREFIX, SplitStorage, WebStorageOnly, default_local_storage } from './storage';
import { TestProfile, WrappedStorage, fixed_context, rejection, stored_database as stored_db, stored_rows } from './test_support';

function idb_request(req: IDBRequest): Promise<unknown> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

describe('LocalAdapter: storage cycle', () => {
  it('seeds on the first request, stores it in IndexedDB and keeps it across a reload', async () => {
    const profile = new TestProfile();
    const ctx = fixed_context();
    const first = new LocalAdapter(profile.storage(), { context: ctx });
    const me = await first.request('get', '/api/auth/me');
    expect(me).toMatchObject({ id: 'local-user', created_at: '2026-03-14T19:30:00.000Z' });
    expect(profile.web.map.has(DB_KEY)).toBe(false);

    await first.request('PATCH', '/api/users/me', { username: 'Aria' });
    ctx.advance(86_400_000);
    const reloaded = new LocalAdapter(profile.storage(), { context: ctx });
    const db = await reloaded.readDb();
    expect(db.user).toMatchObject({ username: 'Aria', created_at: '2026-03-14T19:30:00.000Z' });
    expect(db.sessions[0].id).toBe(seed_database(Date.parse('2026-03-14T19:30:00.000Z')).sessions[0].id);
  });

  it('moves a database written to browser storage into IndexedDB and removes the old copy', async () => {
    const profile = new TestProfile();
    const legacy = seed_database(Date.parse('2025-01-01T10:00:00.000Z'));
    legacy.user.username = 'From Web Storage';
    profile.web.setItem(DB_KEY, JSON.stringify(legacy));
    profile.web.setItem('lorvek.localRaid.enabled', 'true');

    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context() });
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'From Web Storage' });
    expect(profile.web.map.has(DB_KEY)).toBe(false);
    expect(profile.web.getItem('lorvek.localRaid.enabled')).toBe('true');
    const idbOnly = new SplitStorage(profile.idb, new MemoryStorage());
    expect((await stored_db(idbOnly)).user.username).toBe('From Web Storage');
  });

  it('fills in a version-1 database that lacks lists instead of replacing it', async () => {
    const profile = new TestProfile();
    const partial = JSON.parse(JSON.stringify(seed_database(Date.parse('2025-01-01T10:00:00.000Z'))));
    partial.user.username = 'Partial';
    delete partial.pulls;
    delete partial.invites;
    await profile.storage().setItem(DB_KEY, JSON.stringify(partial));
    const notice = vi.fn();
    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context(), onKeptAside: notice });
    const db = await adapter.readDb();
    expect(db.user.username).toBe('Partial');
    expect(db.pulls).toEqual([]);
    expect(db.invites).toEqual({});
    expect(notice).not.toHaveBeenCalled();
  });

  it('answers a copy: changing a reply never changes what the next request reads', async () => {
    const adapter = new LocalAdapter(new MemoryStorage(), { context: fixed_context() });
    const me = (await adapter.request('GET', '/api/auth/me')) as { username: string };
    me.username = 'Changed by the caller';
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
  });

  it('writes nothing for a read, and nothing when a handler raises after changing the database', async () => {
    class Failing extends LocalAdapter {
      route(db: LocalDatabase, method: string, path: string, body?: unknown): RouteResult {
        if (path === '/api/test/half-done') {
          db.user.username = 'Half done';
          throw new LocalModeError(409, 'Changed its mind.');
        }
        return super.route(db, method, path, body);
      }
    }
    const storage = new WrappedStorage(new MemoryStorage());
    const adapter = new Failing(storage, { context: fixed_context() });
    await adapter.readDb();
    const before = await stored_rows(storage);
    const writes = [vi.spyOn(storage, 'setItem'), vi.spyOn(storage, 'writeItems')];
    await adapter.request('GET', '/api/encounters');
    for (const w of writes) expect(w).not.toHaveBeenCalled();
    const err = await rejection(adapter.request('POST', '/api/test/half-done', {}));
    expect(err).toMatchObject({ status: 409, message: 'Changed its mind.' });
    for (const w of writes) expect(w).not.toHaveBeenCalled();
    expect(await stored_rows(storage)).toEqual(before);
    // The queue goes on after a failure.
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
  });

  it('writes a fresh seed at the given instant on reset', async () => {
    const storage = new MemoryStorage();
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    await adapter.request('PATCH', '/api/users/me', { username: 'Before reset' });
    const db = await adapter.reset(Date.parse('2027-01-02T03:04:05.006Z'));
    expect(db.user).toMatchObject({ username: 'Local Player', created_at: '2027-01-02T03:04:05.006Z' });
    expect(await stored_db(storage)).toEqual(db);
    expect((await adapter.reset('2027-05-06T07:08:09.010Z')).user.created_at).toBe('2027-05-06T07:08:09.010Z');
    await expect(adapter.reset('yesterday')).rejects.toThrow('Not an instant: yesterday');
    expect((await stored_db(storage)).user.created_at).toBe('2027-05-06T07:08:09.010Z');
  });

  it('opens IndexedDB again after another page took the database away', async () => {
    const profile = new TestProfile();
    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context() });
    await adapter.request('PATCH', '/api/users/me', { username: 'Gone soon' });
    await idb_request(profile.idb.deleteDatabase('lorvek.localRaid'));
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
  });

  it('fails with the platform error when IndexedDB cannot be opened, and tries again on the next call', async () => {
    const profile = new TestProfile();
    // A newer program left the database at a version this one cannot open.
    ((await idb_request(profile.idb.open('lorvek.localRaid', 2))) as IDBDatabase).close();
    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context() });
    expect(await rejection(adapter.request('GET', '/api/auth/me'))).toMatchObject({ name: 'VersionError' });
    await idb_request(profile.idb.deleteDatabase('lorvek.localRaid'));
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ id: 'local-user' });
  });
});

describe('LocalAdapter: unusable stored text is kept aside', () => {
  it.each([
    ['text that is not JSON', '{"version":1,"user":'],
    ['an object without a version', '{}'],
    ['another format version', JSON.stringify({ ...seed_database(0), version: 2 })],
    ['JSON null', 'null'],
    ['a version-1 database of the wrong shape', '{"version":1,"groups":"all of them"}']
  ])('%s: answered from a fresh seed, the old text kept under a second key, the user told once', async (_name, text) => {
    const profile = new TestProfile();
    await profile.storage().setItem(DB_KEY, text);
    const notice = vi.fn();
    const adapter = new LocalAdapter(profile.storage(), { context: fixed_context(), onKeptAside: notice });

    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
    await adapter.request('PATCH', '/api/users/me', { username: 'After' });
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'After' });

    expect(notice).toHaveBeenCalledTimes(1);
    const key = notice.mock.calls[0][0].key as string;
    expect(key.startsWith(ASIDE_KEY_PREFIX)).toBe(true);
    const storage = profile.storage();
    expect(await storage.asideKeys()).toEqual([key]);
    expect(await storage.getItem(key)).toBe(text);
    expect(profile.web.map.size).toBe(0);
  });

  it('never overwrites an earlier copy set aside in the same millisecond', async () => {
    const storage = new MemoryStorage();
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    storage.setItem(DB_KEY, 'first bad');
    await adapter.readDb();
    // The paged store is gone again (say, cleared by hand) and an old text turns up once more.
    for (const k of storage.listKeys(PAGED_KEY_PREFIX)) storage.removeItem(k);
    storage.setItem(DB_KEY, 'second bad');
    await adapter.readDb();
    const keys = storage.asideKeys();
    expect(keys).toHaveLength(2);
    expect(keys.map((k) => storage.getItem(k)).sort()).toEqual(['first bad', 'second bad']);
  });

  it('leaves the unusable text in place when it cannot be set aside', async () => {
    const storage = new WrappedStorage(new MemoryStorage());
    await storage.inner.setItem(DB_KEY, 'not json');
    storage.failWrite = (key) => (key.startsWith(ASIDE_KEY_PREFIX) ? new DOMException('full', 'QuotaExceededError') : undefined);
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    expect(await rejection(adapter.readDb())).toMatchObject({ status: 507, message: STORAGE_FULL_TEXT });
    expect(await storage.getItem(DB_KEY)).toBe('not json');
  });
});

describe('LocalAdapter: write failures', () => {
  it.each([
    ['QuotaExceededError', new DOMException('The quota has been exceeded.', 'QuotaExceededError')],
    ['NS_ERROR_DOM_QUOTA_REACHED', Object.assign(new Error('quota'), { name: 'NS_ERROR_DOM_QUOTA_REACHED' })],
    ['a RangeError from the store', new RangeError('Invalid string length')]
  ])('maps %s to 507 and leaves the stored database as it was', async (_name, failure) => {
    const storage = new WrappedStorage(new MemoryStorage());
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    await adapter.readDb();
    const before = await stored_rows(storage);
    storage.failWrite = () => failure;
    const err = await rejection(adapter.request('PATCH', '/api/users/me', { username: 'Too much' }));
    expect(err).toBeInstanceOf(LocalModeError);
    expect(err).toMatchObject({ status: 507, message: STORAGE_FULL_TEXT, body: { error: 'local_mode', status: 507, message: STORAGE_FULL_TEXT } });
    expect(await stored_rows(storage)).toEqual(before);
    // The in-memory copy went back too: the next read answers what is stored.
    storage.failWrite = null;
    expect(await adapter.request('GET', '/api/auth/me')).toMatchObject({ username: 'Local Player' });
  });

  it('maps a database too large to serialise to 507 without touching storage', async () => {
    const storage = new WrappedStorage(new MemoryStorage());
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    const db = await adapter.readDb();
    const before = await stored_rows(storage);
    const writes = [vi.spyOn(storage, 'setItem'), vi.spyOn(storage, 'writeItems')];
    // What JSON.stringify raises once the text would pass the engine's string limit.
    (db.videos as LocalRecord[]).push({ toJSON: () => { throw new RangeError('Invalid string length'); } });
    expect(await rejection(adapter.writeDb(db))).toMatchObject({ status: 507, message: STORAGE_FULL_TEXT });
    for (const w of writes) expect(w).not.toHaveBeenCalled();
    expect(await stored_rows(storage)).toEqual(before);
  });

  it.each([
    ['an error, unchanged', new TypeError('disk on fire'), TypeError, 'disk on fire'],
    ['a plain value, as an error with its text', 'no space', Error, 'no space']
  ])('passes on %s', async (_name, failure, type, message) => {
    const storage = new WrappedStorage(new MemoryStorage());
    const adapter = new LocalAdapter(storage, { context: fixed_context() });
    await adapter.readDb();
    storage.failWrite = () => failure;
    const err = await rejection(adapter.request('PATCH', '/api/users/me', { username: 'x' }));
    expect(err).toBeInstanceOf(type);
    expect(err).not.toBeInstanceOf(LocalModeError);
    expect((err as Error).message).toBe(message);
  });
});

describe('LocalAdapter: one queue', () => {
  it('loses none of N overlapping mutations, even through two adapters and slow storage', async () => {
    class Appending extends LocalAdapter {
      route(db: LocalDatabase, method: string, path: string, body?: unknown): RouteResult {
        if (path === '/api/test/append') {
          db.comments.push({ body });
          return { value: db.comments.length, mutated: true };
        }
        return super.route(db, method, path, body);
      }
    }
    const profile = new TestProfile();
    let tick = 0;
    const storage = new WrappedStorage(profile.storage(), () => [3, 0, 1, 5, 2][tick++ % 5]);
    const a = new Appending(storage, { context: fixed_context() });
    const b = new Appending(storage, { context: fixed_context() });
    const N = 30;
    const calls: Promise<unknown>[] = [];
    for (let i = 0; i < N; i++) {
      calls.push((i % 2 ? a : b).request('POST', '/api/test/append', i));
      if (i % 7 === 0) calls.push(a.request('GET', '/api/auth/me'));
    }
    calls.push(a.request('PATCH', '/api/users/me', { username: 'Named' }));
    calls.push(b.request('PATCH', '/api/users/me', { timezone: 'Europe/Lisbon' }));
    await Promise.all(calls);
    const db = await stored_db(profile.storage());
    expect(db.comments.map((c) => c.body)).toEqual([...Array(N).keys()]);
    expect(db.user).toMatchObject({ username: 'Named', timezone: 'Europe/Lisbon' });
  });
});

describe('default_local_storage', () => {
  const g = globalThis as { localStorage?: unknown; indexedDB?: unknown };
  it.each([
    ['neither', undefined, undefined, MemoryStorage],
    ['browser storage only', new MemoryStorage(), undefined, WebStorageOnly],
    ['both', new MemoryStorage(), new TestProfile().idb, SplitStorage]
  ])('with %s picks the right storage', (_name, ls, idb, type) => {
    const saved = [g.localStorage, g.indexedDB];
    g.localStorage = ls;
    g.indexedDB = idb;
    try {
      expect(default_local_storage()).toBeInstanceOf(type);
    } finally {
      [g.localStorage, g.indexedDB] = saved;
    }
  });
});
