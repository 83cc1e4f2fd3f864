import { describe, expect, it } from 'vitest';
import { followRate } from './player-sync';

describe('a rolling standby following the presenting player', () => {
  it('keeps its rate for drift within the deadband, corrects against drift beyond it, and never by more than 15 %', () => {
    expect([0.005, -0.005, 0.1, -0.1, 1, -1].map((d) => Number(followRate(d).toFixed(3)))).toEqual([1, 1, 0.85, 1.15, 0.85, 1.15]);
    expect(followRate(0.02)).toBeCloseTo(0.97, 6);
  });
});
