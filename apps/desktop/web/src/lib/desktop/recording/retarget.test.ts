import { describe, expect, it, vi } from 'vitest';
import { RecordingTarget } from './capture.svelte';
import { retarget } from './retarget';

describe('retarget', () => {
  it('keeps the group, looks the title up when none is given, remembers the pick and beats at once', async () => {
    const target = new RecordingTarget();
    target.set({ groupId: 'g1', sessionId: 'auto', sessionTitle: null, created: true });
    const beatNow = vi.fn();
    await retarget({ sessionTitle: async () => 'Prog night', beatNow }, target, 'g2', 's5');
    expect(target.current).toEqual({ groupId: 'g1', sessionId: 's5', sessionTitle: 'Prog night', created: false });
    expect(target.pickFor('g1')).toEqual({ id: 's5', title: 'Prog night' });
    expect(beatNow).toHaveBeenCalledTimes(1);
    // A failed lookup leaves the title empty; without a current target the given group is taken.
    const fresh = new RecordingTarget();
    await retarget({ sessionTitle: async () => Promise.reject(new Error('offline')), beatNow }, fresh, 'g2', 's6');
    expect(fresh.current).toEqual({ groupId: 'g2', sessionId: 's6', sessionTitle: '', created: false });
  });
});
