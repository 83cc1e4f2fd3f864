// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { ApiClient } from './client';
import { AuthStore } from './auth.svelte';
import { configureServiceClient } from './session';
import { fakeJwt, startFakeService, type FakeService } from '../../../../tests/harness/fake-service';

let svc: FakeService;

beforeEach(async () => {
  svc = await startFakeService({ maxLifetimeMs: 30_000 });
});
afterEach(async () => {
  await svc.close();
});

const far = () => fakeJwt(Date.now() / 1000 + 3600, { n: Math.random() });

// Without a bridge the renewed pair is not stored, which the interface takes in its stride.
// A screen loads in an effect; the request reads the token on the way out. A renewal replaces the
// token, and an effect that had tracked it would load again (and rebuild what it shows).
it('a load started by an effect runs once across renewals of the sign-in', async () => {
  const client = new ApiClient({ baseUrl: svc.url });
  const auth = new AuthStore(client);
  auth.setTokens({ token: far(), refresh_token: 'r1' });
  configureServiceClient(client, auth);
  svc.route('GET', '/api/documents/d1', () => ({ id: 'd1' }));
  svc.route('POST', '/api/auth/refresh', () => ({ token: far(), refresh_token: 'r2' }));

  let runs = 0;
  const loads: Promise<unknown>[] = [];
  const stop = $effect.root(() => {
    $effect(() => {
      runs++;
      loads.push(client.get('/api/documents/d1'));
    });
  });
  flushSync();
  await Promise.all(loads);

  expect(await auth.refresh()).toBe(true);
  flushSync();
  // A sign-in replaced outright (not a renewal) is no different to the client's reading.
  auth.setTokens({ token: far(), refresh_token: 'r3' });
  flushSync();
  await Promise.all(loads);

  expect(runs).toBe(1);
  expect(svc.count('GET', '/api/documents/d1')).toBe(1);
  expect(svc.count('POST', '/api/auth/refresh')).toBe(1);
  stop();
});
