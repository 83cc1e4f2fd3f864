import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiClient, ApiError, UNREADABLE_REPLY_TEXT } from './client';
import { AuthStore } from './auth.svelte';
import { configureServiceClient, restoreSignIn, SIGN_IN_CHECK_LIMIT_MS } from './session';
import { fakeJwt, startFakeService, type FakeService } from '../../../../tests/harness/fake-service';
import { installFakeBridge, uninstallFakeBridge, type FakeBridgeControl } from '../../../../tests/harness/fake-bridge';

const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);
const nowSec = NOW / 1000;
const far = () => fakeJwt(nowSec + 3600, { n: Math.random() });

let svc: FakeService;
let bridge: FakeBridgeControl;

beforeEach(async () => {
  svc = await startFakeService({ maxLifetimeMs: 30_000 });
  bridge = installFakeBridge({ store_tokens: { ok: null }, clear_token: { ok: null } });
});
afterEach(async () => {
  uninstallFakeBridge();
  await svc.close();
});

/** A client wired to an AuthStore the way the root layout wires it. */
function signedIn(token: string, refresh = 'r1') {
  const client = new ApiClient({ baseUrl: svc.url + '/', now: () => NOW });
  const auth = new AuthStore(client);
  auth.setTokens({ token, refresh_token: refresh });
  configureServiceClient(client, auth);
  return { client, auth };
}

function serveRefresh(token: string, refresh = 'r2', delayMs = 0) {
  svc.route('POST', '/api/auth/refresh', () => ({ json: { token, refresh_token: refresh }, delayMs }));
}

const bearerOf = (path: string) => svc.requests.filter((r) => r.pathname === path).map((r) => r.authorization);

describe('renewal before sending', () => {
  it.each([
    [29, 1],
    [31, 0]
  ])('a token that expires in %i s causes %i renewals', async (ahead, renewals) => {
    const old = fakeJwt(nowSec + ahead);
    const fresh = far();
    serveRefresh(fresh);
    svc.route('GET', '/api/groups', () => []);
    const { client } = signedIn(old);
    await client.get('/api/groups');
    expect(svc.count('POST', '/api/auth/refresh')).toBe(renewals);
    expect(bearerOf('/api/groups')).toEqual([`Bearer ${renewals ? fresh : old}`]);
  });

  it('five requests together cause one renewal and all go out with the new token', async () => {
    const fresh = far();
    serveRefresh(fresh, 'r2', 50);
    svc.route('GET', '/api/groups/:gid', (req) => ({ id: req.params.gid }));
    const { client, auth } = signedIn(fakeJwt(nowSec + 5));
    const replies = await Promise.all([1, 2, 3, 4, 5].map((i) => client.get(`/api/groups/${i}`)));
    expect(replies).toEqual([1, 2, 3, 4, 5].map((i) => ({ id: String(i) })));
    expect(svc.count('POST', '/api/auth/refresh')).toBe(1);
    expect(svc.requests.filter((r) => r.method === 'GET').map((r) => r.authorization)).toEqual(Array(5).fill(`Bearer ${fresh}`));
    expect(auth.tokens).toEqual({ token: fresh, refresh_token: 'r2' });
    expect(bridge.callsOf('store_tokens').map((c) => c.args)).toEqual([{ token: fresh, refreshToken: 'r2' }]);
  });

  it('tokens without a readable exp never count as expiring', async () => {
    svc.route('GET', '/api/x', () => ({}));
    for (const token of ['opaque', 'a.%%%.b', fakeJwt(null), 'a.' + btoa('{"exp":"soon"}') + '.b']) {
      const { client } = signedIn(token);
      await client.get('/api/x');
    }
    expect(svc.count('POST', '/api/auth/refresh')).toBe(0);
  });

  it('an auth path, even with a query, is never renewed first', async () => {
    serveRefresh(far());
    svc.route('POST', '/api/auth/login', () => ({ ok: true }));
    const old = fakeJwt(nowSec - 10);
    const { client } = signedIn(old);
    await client.post('/api/auth/login?next=%2F', { email: 'a' });
    expect(svc.count('POST', '/api/auth/refresh')).toBe(0);
    expect(bearerOf('/api/auth/login')).toEqual([`Bearer ${old}`]);
  });
});

describe('after a 401', () => {
  it('a GET is retried once with the renewed token', async () => {
    const old = far();
    const fresh = far();
    serveRefresh(fresh);
    svc.route('GET', '/api/sessions/s1', (req) =>
      req.authorization === `Bearer ${fresh}` ? { id: 's1' } : { status: 401, json: { error: 'expired', message: 'Token expired', status: 401 } }
    );
    const { client } = signedIn(old);
    await expect(client.get('/api/sessions/s1')).resolves.toEqual({ id: 's1' });
    expect(bearerOf('/api/sessions/s1')).toEqual([`Bearer ${old}`, `Bearer ${fresh}`]);
  });

  it('a body sent by another party (the back end) gets the same token, renewal and reply reading', async () => {
    const old = far();
    const fresh = far();
    serveRefresh(fresh);
    const { client } = signedIn(old);
    const sent: { url: string; auth?: string }[] = [];
    const relay = (status: number, text: string) => async (url: string, headers: Record<string, string>) => {
      sent.push({ url, auth: headers.Authorization });
      return headers.Authorization === `Bearer ${fresh}` ? { status, statusText: 'X', text } : { status: 401, statusText: 'Unauthorized', text: '{"message":"Token expired"}' };
    };
    await expect(client.sendVia('/api/p?offset=0', relay(200, '{"size":5}'))).resolves.toEqual({ size: 5 });
    expect(sent).toEqual([
      { url: svc.url + '/api/p?offset=0', auth: `Bearer ${old}` },
      { url: svc.url + '/api/p?offset=0', auth: `Bearer ${fresh}` }
    ]);
    const refused = (await client.sendVia('/api/p', relay(409, '{"message":"but 4 bytes are stored"}')).catch((e) => e)) as ApiError;
    expect(refused).toBeInstanceOf(ApiError);
    expect([refused.status, refused.message]).toEqual([409, 'but 4 bytes are stored']);
  });

  it('a second 401 reaches the caller as an ApiError', async () => {
    serveRefresh(far());
    svc.route('GET', '/api/x', () => ({ status: 401, json: { error: 'no', message: 'Nope', status: 401 } }));
    const { client } = signedIn(far());
    const err = (await client.get('/api/x').catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(401);
    expect(err.message).toBe('Nope');
    expect(svc.count('GET', '/api/x')).toBe(2);
    expect(svc.count('POST', '/api/auth/refresh')).toBe(1);
  });

  it.each([
    ['POST', '/api/users/me/password'],
    ['POST', '/api/users/me/email'],
    ['DELETE', '/api/users/me'],
    ['POST', '/api/auth/login'],
    ['POST', '/api/auth/refresh']
  ])('%s %s goes straight to the caller', async (method, path) => {
    svc.route(method, path, () => ({ status: 401, json: { error: 'bad', message: 'Wrong password', status: 401 } }));
    const { client } = signedIn(far());
    const send = method === 'DELETE' ? client.delete(path, { current_password: 'x' }) : client.post(path, { a: 1 });
    await expect(send).rejects.toMatchObject({ status: 401, message: 'Wrong password' });
    expect(svc.count(method, path)).toBe(1);
    expect(svc.count('POST', '/api/auth/refresh')).toBe(path === '/api/auth/refresh' ? 1 : 0);
  });

  it('a request sent without a token is neither renewed nor retried', async () => {
    svc.route('GET', '/api/x', () => ({ status: 401, json: { error: 'a', message: 'Sign in', status: 401 } }));
    const client = new ApiClient({ baseUrl: svc.url, now: () => NOW });
    let renewals = 0;
    client.setRefresher(async () => (renewals++, true));
    await expect(client.get('/api/x')).rejects.toMatchObject({ status: 401 });
    expect(renewals).toBe(0);
    expect(svc.count('GET', '/api/x')).toBe(1);
    expect(svc.requests[0].authorization).toBeNull();
  });

  it('when another request already replaced the token, the retry goes at once without a renewal', async () => {
    const old = far();
    const fresh = far();
    const { client, auth } = signedIn(old);
    svc.route('GET', '/api/x', (req) => {
      if (req.authorization === `Bearer ${fresh}`) return { ok: 1 };
      auth.setTokens({ token: fresh, refresh_token: 'r9' });
      return { status: 401, json: { error: 'e', message: 'm', status: 401 } };
    });
    await expect(client.get('/api/x')).resolves.toEqual({ ok: 1 });
    expect(svc.count('POST', '/api/auth/refresh')).toBe(0);
    expect(bearerOf('/api/x')).toEqual([`Bearer ${old}`, `Bearer ${fresh}`]);
  });

  it('a refresher that rejects lets the 401 through', async () => {
    svc.route('GET', '/api/x', () => ({ status: 401, json: { error: 'e', message: 'm', status: 401 } }));
    const client = new ApiClient({ baseUrl: svc.url, now: () => NOW });
    const token = far();
    client.setTokenSource(() => token);
    client.setRefresher(() => Promise.reject(new Error('offline')));
    await expect(client.get('/api/x')).rejects.toBeInstanceOf(ApiError);
    expect(svc.count('GET', '/api/x')).toBe(1);
  });
});

describe('replies', () => {
  const client = () => new ApiClient({ baseUrl: svc.url, now: () => NOW });

  it.each([
    ['an HTML 500', { status: 500, statusText: 'Internal Server Error', text: '<html>oops</html>' }, 500,
      { error: 'unknown', message: 'Internal Server Error', status: 500 }],
    ['a 502 with an empty body', { status: 502, statusText: 'Bad Gateway', text: '' }, 502,
      { error: 'unknown', message: 'Bad Gateway', status: 502 }],
    ['a JSON error without a message', { status: 409, statusText: 'Conflict', json: { error: 'conflict', current: { rev: 3 } } }, 409,
      { error: 'conflict', message: 'Conflict', status: 409, current: { rev: 3 } }],
    ['a JSON array as error body', { status: 400, statusText: 'Bad Request', json: [1] }, 400,
      { error: 'unknown', message: 'Bad Request', status: 400 }],
    ['a 200 that is not JSON', { status: 200, text: 'not json' }, 200,
      { error: 'unknown', message: UNREADABLE_REPLY_TEXT, status: 200 }]
  ])('%s gives an ApiError with the fallback record', async (_what, reply, status, body) => {
    svc.route('GET', '/api/x', () => reply);
    const err = (await client().get('/api/x').catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(status);
    expect(err.body).toEqual(body);
    expect(err.message).toBe(body.message);
  });

  it('204 gives nothing, 2xx gives the parsed body', async () => {
    svc.route('DELETE', '/api/x', () => ({ status: 204 }));
    svc.route('GET', '/api/x', () => ({ status: 201, json: { a: [1] } }));
    await expect(client().delete('/api/x')).resolves.toBeUndefined();
    await expect(client().get('/api/x')).resolves.toEqual({ a: [1] });
  });

  it('bodies: falsy ones are not sent, {} is, bytes go as octet-stream', async () => {
    svc.route('POST', '/api/b', () => ({ status: 204 }));
    const c = client();
    for (const body of [undefined, null, false, 0, '', {}, { a: 1 }]) await c.post('/api/b', body);
    await c.postBytes('/api/b', new Uint8Array([1, 2, 3]));
    const got = svc.requests.map((r) => [r.headers['content-type'], r.text]);
    expect(got).toEqual([
      ...Array(5).fill(['application/json', '']),
      ['application/json', '{}'],
      ['application/json', '{"a":1}'],
      ['application/octet-stream', '\u0001\u0002\u0003']
    ]);
  });

  it('media paths under /storage/ get the base address; others stay', () => {
    const c = new ApiClient({ baseUrl: 'https://svc.example//' });
    expect(c.baseUrl()).toBe('https://svc.example');
    expect(c.mediaUrl('/storage/v/1.mp4')).toBe('https://svc.example/storage/v/1.mp4');
    expect(c.mediaUrl('https://cdn.example/a.m3u8')).toBe('https://cdn.example/a.m3u8');
  });

  it('a network failure rejects with the runtime error', async () => {
    const c = new ApiClient({ baseUrl: 'http://127.0.0.1:1' });
    const err = await c.get('/api/x').catch((e: ApiError) => e);
    expect(err).toBeInstanceOf(TypeError);
  });
});

describe('sign-in state', () => {
  it.each([
    [429, true],
    [503, true],
    [401, false],
    [400, false]
  ])('a renewal refused with %i keeps the pair: %s', async (status, kept) => {
    svc.route('POST', '/api/auth/refresh', () => ({ status, json: { error: 'e', message: 'm', status } }));
    svc.route('GET', '/api/x', () => ({}));
    const { client, auth } = signedIn(fakeJwt(nowSec + 1));
    await client.get('/api/x');
    expect(auth.isAuthenticated).toBe(kept);
    expect(bridge.callsOf('clear_token')).toHaveLength(kept ? 0 : 1);
  });

  it('a renewal reply that arrives after a sign-out is dropped', async () => {
    const fresh = far();
    serveRefresh(fresh, 'r2', 80);
    const { auth } = signedIn(far());
    const pending = auth.refresh();
    await new Promise((r) => setTimeout(r, 20));
    auth.logout();
    await expect(pending).resolves.toBe(false);
    expect(auth.tokens).toBeNull();
  });

  it.each([
    ['the service message', { status: 401, json: { error: 'bad', message: 'Wrong e-mail or password', status: 401 } }, 'Wrong e-mail or password'],
    ['no message', { status: 500, statusText: '', text: '' }, 'HTTP 500'],
    ['a reply without tokens', { json: { user: { id: 'u' } } }, 'Login failed']
  ])('a failed login keeps %s in error', async (_what, reply, text) => {
    svc.route('POST', '/api/auth/login', () => reply);
    const auth = new AuthStore(new ApiClient({ baseUrl: svc.url }));
    await expect(auth.login({ email: 'a@b', password: 'x' })).rejects.toBeInstanceOf(ApiError);
    expect(auth.error).toBe(text);
    expect(auth.loading).toBe(false);
    expect(auth.isAuthenticated).toBe(false);
  });

  it('login stores the user and pair', async () => {
    const t = far();
    svc.route('POST', '/api/auth/login', (req) => ({ user: { id: 'u1', username: (req.json as { email: string }).email }, tokens: { token: t, refresh_token: 'r' } }));
    const auth = new AuthStore(new ApiClient({ baseUrl: svc.url }));
    await auth.login({ email: 'kai', password: 'pw' });
    expect(auth.user).toEqual({ id: 'u1', username: 'kai' });
    expect(auth.tokens).toEqual({ token: t, refresh_token: 'r' });
    expect(auth.isAuthenticated).toBe(true);
  });

  // Only a refusal signs out at start-up; a service that cannot answer keeps the pair for a later try.
  it.each([
    ['a good pair', { status: 200, json: { id: 'u1', username: 'kai' } }, 'signed-in', true, 0],
    ['a refused pair', { status: 401, json: { error: 'e', message: 'm', status: 401 } }, 'signed-out', false, 1],
    ['a service failure', { status: 500, text: 'x' }, 'unreachable', true, 0],
    ['a gateway failure', { status: 503, text: '' }, 'unreachable', true, 0],
    ['no connection', null, 'unreachable', true, 0]
  ] as const)('start-up restore with %s', async (_what, me, result, pairKept, clears) => {
    svc.route('GET', '/api/auth/me', () => me);
    bridge.set('get_stored_tokens', { ok: { token: far(), refresh_token: null } });
    const base = me === null ? 'http://127.0.0.1:9' : svc.url;
    const client = new ApiClient({ baseUrl: base, now: () => NOW });
    const auth = new AuthStore(client);
    configureServiceClient(client, auth);
    await expect(restoreSignIn(client, auth)).resolves.toBe(result);
    expect(auth.isAuthenticated).toBe(pairKept);
    expect(auth.user !== null).toBe(result === 'signed-in');
    expect(bridge.callsOf('clear_token')).toHaveLength(clears);
  });

  it('a time limit gives up on a service that takes the request and never answers, the reply body included', async () => {
    svc.route('GET', '/api/slow', () => new Promise(() => undefined));
    svc.route('GET', '/api/fine', () => ({ id: 1 }));
    const client = new ApiClient({ baseUrl: svc.url });
    await expect(client.get('/api/slow', { timeLimitMs: 150 })).rejects.toMatchObject({ name: 'TimeoutError' });
    await expect(client.get('/api/fine', { timeLimitMs: 5_000 })).resolves.toEqual({ id: 1 });
    // Headers at once and then nothing: no answer either.
    const stalled = new ApiClient({
      baseUrl: 'http://service.test',
      fetch: (async (_u: unknown, init?: RequestInit) =>
        new Response(new ReadableStream({ start: (c) => init?.signal?.addEventListener('abort', () => c.error(init.signal!.reason)) }))) as typeof fetch
    });
    await expect(stalled.get('/api/me', { timeLimitMs: 150 })).rejects.toMatchObject({ name: 'TimeoutError' });
  });

  it('a start-up check that gets no answer counts as unreachable after its limit, and keeps the pair', async () => {
    vi.useFakeTimers();
    try {
      bridge.set('get_stored_tokens', { ok: { token: far(), refresh_token: 'r' } });
      const never = vi.fn((_u: unknown, init?: RequestInit) => new Promise<Response>((_ok, fail) => init?.signal?.addEventListener('abort', () => fail(init.signal!.reason))));
      const client = new ApiClient({ baseUrl: 'http://service.test', now: () => NOW, fetch: never as typeof fetch });
      const auth = new AuthStore(client);
      configureServiceClient(client, auth);
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
      let result: string | null = null;
      void restoreSignIn(client, auth).then((r) => (result = r));
      await vi.advanceTimersByTimeAsync(SIGN_IN_CHECK_LIMIT_MS - 1);
      expect(result).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(result).toBe('unreachable');
      expect(never).toHaveBeenCalledTimes(1);
      expect(auth.isAuthenticated).toBe(true);
      expect(bridge.callsOf('clear_token')).toHaveLength(0);
      warn.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refused renewal during the start-up check signs out and forgets the pair', async () => {
    svc.route('GET', '/api/auth/me', () => ({ status: 401, json: { error: 'e', message: 'expired', status: 401 } }));
    svc.route('POST', '/api/auth/refresh', () => ({ status: 401, json: { error: 'e', message: 'refused', status: 401 } }));
    bridge.set('get_stored_tokens', { ok: { token: far(), refresh_token: 'r-old' } });
    const client = new ApiClient({ baseUrl: svc.url, now: () => NOW });
    const auth = new AuthStore(client);
    configureServiceClient(client, auth);
    await expect(restoreSignIn(client, auth)).resolves.toBe('signed-out');
    expect(auth.tokens).toBeNull();
    expect(svc.count('POST', '/api/auth/refresh')).toBe(1);
    expect(bridge.callsOf('clear_token').length).toBeGreaterThan(0);
  });
});

describe('local mode', () => {
  it('every call, postBytes included, goes to the adapter and never to the network', async () => {
    const client = new ApiClient({ baseUrl: svc.url });
    const seen: unknown[] = [];
    client.setTokenSource(() => fakeJwt(nowSec - 100));
    client.setLocalAdapter({ request: async (m, p, b) => (seen.push([m, p, b]), { ok: m }) });
    const bytes = new Uint8Array([7]);
    await expect(client.postBytes('/api/sessions/s/videos/v/parts?offset=0', bytes)).resolves.toEqual({ ok: 'POST' });
    await client.patch('/api/groups/g', { name: 'n' });
    const form = new FormData();
    await client.sendRaw('post', '/api/documents/d/images', form);
    expect(seen).toEqual([
      ['POST', '/api/sessions/s/videos/v/parts?offset=0', bytes],
      ['PATCH', '/api/groups/g', { name: 'n' }],
      ['POST', '/api/documents/d/images', form]
    ]);
    expect(svc.requests).toHaveLength(0);
  });
});
