import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { startFakeService, type FakeService } from './fake-service';

let svc: FakeService;
beforeEach(async () => (svc = await startFakeService({ origin: 'http://127.0.0.1:5173', maxLifetimeMs: 10_000 })));
afterEach(() => svc.close());

describe('fake service', () => {
  it('tells reply data from response descriptions, and answers CORS preflights for the app origin', async () => {
    svc.route('GET', '/api/a', () => ({ status: 'ready', error_message: null }));
    svc.route('GET', '/api/b', () => ({ status: 201, json: { id: 1 } }));
    const a = await fetch(svc.url + '/api/a');
    expect([a.status, await a.json()]).toEqual([200, { status: 'ready', error_message: null }]);
    const b = await fetch(svc.url + '/api/b');
    expect([b.status, await b.json()]).toEqual([201, { id: 1 }]);
    const pre = await fetch(svc.url + '/api/a', { method: 'OPTIONS' });
    expect(pre.status).toBe(204);
    expect(pre.headers.get('access-control-allow-origin')).toBe('http://127.0.0.1:5173');
    expect(pre.headers.get('access-control-allow-headers')).toContain('authorization');
    const missing = await fetch(svc.url + '/api/none');
    expect(missing.status).toBe(404);
  });

  it('stops by itself after its lifetime', async () => {
    const short = await startFakeService({ maxLifetimeMs: 50 });
    await new Promise((r) => setTimeout(r, 150));
    await expect(fetch(short.url + '/api/x')).rejects.toThrow();
  });
});
