import { describe, expect, it, vi } from 'vitest';
import { SignInRetry, RETRY_DELAYS_MS } from './sign-in-retry';
import type { RestoreResult } from '$lib/shared/api/session';

describe('sign-in retry', () => {
  function harness(results: RestoreResult[]) {
    const timers: { fn: () => void; ms: number }[] = [];
    let wanted = true;
    const confirm = vi.fn(async () => results.shift() ?? 'unreachable');
    const retry = new SignInRetry({
      confirm,
      wanted: () => wanted,
      setTimer: (fn, ms) => (timers.push({ fn, ms }), timers.length),
      clearTimer: () => undefined
    });
    const fire = async () => {
      timers.shift()!.fn();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { retry, timers, confirm, fire, unwant: () => (wanted = false) };
  }

  it('backs off 15 s, 30 s, then 60 s, and stops once an answer comes', async () => {
    const h = harness(['unreachable', 'unreachable', 'unreachable', 'signed-in']);
    h.retry.start();
    const delays: number[] = [];
    for (let i = 0; i < 4; i++) {
      delays.push(h.timers[0].ms);
      await h.fire();
    }
    expect(delays).toEqual([...RETRY_DELAYS_MS, 60_000]);
    expect(h.confirm).toHaveBeenCalledTimes(4);
    expect(h.timers).toEqual([]);
    expect(h.retry.active).toBe(false);
  });

  it('tries at once when nudged, and not at all once nothing is left to confirm', async () => {
    const h = harness(['unreachable']);
    h.retry.start();
    h.retry.nudge();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.confirm).toHaveBeenCalledTimes(1);
    h.unwant();
    await h.fire();
    await h.fire();
    expect(h.confirm).toHaveBeenCalledTimes(1);
    expect(h.retry.active).toBe(false);
  });
});
