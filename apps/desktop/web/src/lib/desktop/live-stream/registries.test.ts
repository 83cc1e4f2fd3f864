import { describe, expect, it } from 'vitest';
import { UploadTracker } from './registries.svelte';

/** Compared as one Buffer, so a mismatch does not print megabytes. */
const same = (a: Uint8Array, b: Uint8Array) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

describe('UploadTracker', () => {
  it('sums what is left per entry and releases waiters when the last one ends', async () => {
    const t = new UploadTracker();
    await t.whenIdle();
    t.begin('a');
    t.begin('b');
    t.report('a', 100, 40);
    t.report('b', 10, 30);
    t.report('zz', 1000, 0);
    expect(t.remaining).toBe(60);
    let idle = false;
    const w = t.whenIdle().then(() => (idle = true));
    t.end('a');
    await Promise.resolve();
    expect(idle).toBe(false);
    t.end('b');
    await w;
    expect(idle).toBe(true);
  });
});
