import { describe, expect, it } from 'vitest';
import { ACTIVE_GROUP_KEY, readActiveGroup, writeActiveGroup } from './active-group';
import { JoinDialogStore } from './join-dialog.svelte';

describe('active group and join dialog', () => {
  it('reads, writes and removes; storage failures are ignored', () => {
    const data: Record<string, string> = {};
    const s = { getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => void (data[k] = v), removeItem: (k: string) => void delete data[k] };
    expect(readActiveGroup(s)).toBeNull();
    writeActiveGroup('g1', s);
    expect(data[ACTIVE_GROUP_KEY]).toBe('g1');
    expect(readActiveGroup(s)).toBe('g1');
    writeActiveGroup(null, s);
    expect(ACTIVE_GROUP_KEY in data).toBe(false);
    const broken = { getItem: () => { throw new Error('x'); }, setItem: () => { throw new Error('x'); }, removeItem: () => { throw new Error('x'); } };
    expect(readActiveGroup(broken)).toBeNull();
    expect(() => writeActiveGroup('g', broken)).not.toThrow();
  });

  it('the join dialog opens and closes', () => {
    const d = new JoinDialogStore();
    d.show();
    expect(d.open).toBe(true);
    d.hide();
    expect(d.open).toBe(false);
  });
});
