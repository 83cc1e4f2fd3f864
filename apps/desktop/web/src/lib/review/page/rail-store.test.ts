import { describe, expect, it } from 'vitest';
import { RAIL_COLLAPSED_KEY, ReviewRail } from './rail-store.svelte';

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k)
  };
}
const failing = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('denied');
  },
  removeItem: () => {
    throw new Error('denied');
  }
};

describe('review rail store', () => {
  it.each([
    ['1', true],
    ['true', false],
    [undefined, false]
  ])('reads %s as collapsed %s', (stored, collapsed) => {
    const s = memory(stored === undefined ? {} : { [RAIL_COLLAPSED_KEY]: stored });
    expect(new ReviewRail(() => s).collapsed).toBe(collapsed);
  });

  it('writes "1" when collapsed and removes the key when expanded; a refusing storage changes only the flag', () => {
    const s = memory();
    const rail = new ReviewRail(() => s);
    rail.set(true);
    expect(s.data.get(RAIL_COLLAPSED_KEY)).toBe('1');
    rail.set(false);
    expect(s.data.has(RAIL_COLLAPSED_KEY)).toBe(false);
    const broken = new ReviewRail(() => failing);
    broken.set(true);
    expect(broken.collapsed).toBe(true);
  });
});
