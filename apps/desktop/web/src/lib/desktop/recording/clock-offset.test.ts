import { describe, expect, it } from 'vitest';
import { CLOCK_OFFSET_KEY, ClockOffsetStore, sampleFrom } from './clock-offset';
import type { KeyValueStorage } from '$lib/shared/storage';

function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v), removeItem: (k) => void delete data[k] };
}

describe('ClockOffsetStore', () => {
  it('a sample from a round trip takes the midpoint', () => {
    expect(sampleFrom(1_000, 1_041, 5_000)).toEqual({ offsetMs: 3_980, rttMs: 41, atMs: 1_041 });
    expect(sampleFrom(1_000, 990, 5_000).rttMs).toBe(0);
  });

  it('keeps the shortest round trip until the kept one is 30 minutes old, and stores what it keeps', () => {
    const storage = memoryStorage();
    const store = new ClockOffsetStore(storage, 0);
    expect(store.record({ offsetMs: 5, rttMs: 120, atMs: 0 })).toBe(true);
    expect(store.record({ offsetMs: 6, rttMs: 40, atMs: 1_000 })).toBe(true);
    expect(store.record({ offsetMs: 7, rttMs: 200, atMs: 2_000 })).toBe(false);
    expect(store.record({ offsetMs: 8, rttMs: 200, atMs: 1_000 + 1_800_001 })).toBe(true);
    expect(JSON.parse(storage.data[CLOCK_OFFSET_KEY])).toEqual({ offsetMs: 8, rttMs: 200, atMs: 1_801_001 });
    expect(store.record({ offsetMs: 86_400_001, rttMs: 1, atMs: 1_801_002 })).toBe(false);
    expect(store.record({ offsetMs: 1, rttMs: -1, atMs: 1_801_002 })).toBe(false);
  });

  it.each([
    ['fresh', { offsetMs: 3, rttMs: 10, atMs: 1_000 }, true],
    ['stale', { offsetMs: 3, rttMs: 10, atMs: -1_800_000 }, false],
    ['over a day off', { offsetMs: 90_000_000, rttMs: 10, atMs: 1_000 }, false]
  ])('a stored sample that is %s', (_n, sample, kept) => {
    const store = new ClockOffsetStore(memoryStorage({ [CLOCK_OFFSET_KEY]: JSON.stringify(sample) }), 2_000);
    expect(store.snapshot() !== null).toBe(kept);
  });

  it('unreadable stored text counts as none', () => {
    expect(new ClockOffsetStore(memoryStorage({ [CLOCK_OFFSET_KEY]: '{' }), 0).snapshot()).toBeNull();
  });
});
