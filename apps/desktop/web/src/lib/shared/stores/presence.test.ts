import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PresenceStore } from './presence.svelte';
import { ApiClient } from '$lib/shared/api/client';

describe('PresenceStore heartbeat', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000);
  });
  afterEach(() => vi.useRealTimers());

  function fakeClient(reply: () => unknown) {
    const calls: [string, string, unknown][] = [];
    const client = {
      post: vi.fn(async (path: string, body: unknown) => (calls.push(['POST', path, body]), reply())),
      delete: vi.fn(async (path: string) => (calls.push(['DELETE', path, null]), { recording: [] })),
      get: vi.fn(async () => ({ recording: [] }))
    };
    return { client: client as unknown as ApiClient, calls };
  }

  it('beats at once and then at the interval the service asks for; learns the night and the clock', async () => {
    let n = 0;
    const { client, calls } = fakeClient(() => ({
      recording: [{ session_id: 's1', username: 'ayla' }],
      heartbeat_seconds: 15,
      server_at_ms: 20_000,
      session_id: 's1',
      session_title: 'Tonight',
      session_opened: n++ === 0
    }));
    const samples: number[][] = [];
    const p = new PresenceStore(client, { onClockSample: (t0, t1, at) => void samples.push([t0, t1, at]) });
    let session = 's1';
    p.startBeating('g1', () => session);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([['POST', '/api/groups/g1/presence', { session_id: 's1' }]]);
    expect(p.night).toMatchObject({ id: 's1', title: 'Tonight', opened: true });
    expect(p.recordersOf('s1').length).toBe(1);
    expect(samples).toEqual([[10_000, 10_000, 20_000]]);
    session = 's2';
    p.startBeating('g1', () => session);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls[1]).toEqual(['POST', '/api/groups/g1/presence', { session_id: 's2' }]);
    // Still opened: the night did not change.
    expect(p.night?.opened).toBe(true);
    p.stopBeating();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls[2]).toEqual(['DELETE', '/api/groups/g1/presence', null]);
    expect(p.beating).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(3);
  });

  it('a failed beat is ignored and the next one comes at the interval', async () => {
    let fail = true;
    const { client, calls } = fakeClient(() => {
      if (fail) throw new Error('offline');
      return { recording: [] };
    });
    const p = new PresenceStore(client);
    p.startBeating('g1', () => null);
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.length).toBe(2);
    p.stopBeating();
  });
});
