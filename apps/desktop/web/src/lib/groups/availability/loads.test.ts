import { describe, expect, it } from 'vitest';
import { SheetLoads } from './loads';

describe('sheet loads', () => {
  it('drops a reply that a newer load or a save overtook', () => {
    const loads = new SheetLoads();
    const first = loads.begin();
    const second = loads.begin();
    expect([loads.fresh(first), loads.newest(first), loads.fresh(second)]).toEqual([false, false, true]);

    // A midnight reload still in flight when the week is saved.
    const reload = loads.begin();
    loads.saved();
    expect([loads.newest(reload), loads.fresh(reload)]).toEqual([true, false]);
    // The next load after the save is applied again.
    expect(loads.fresh(loads.begin())).toBe(true);
  });
});
