import { describe, expect, it } from 'vitest';
import { drivesClock, followRate } from './player-sync';

describe('a rolling standby following the presenting player', () => {
  it('keeps its rate for drift within the deadband, corrects against drift beyond it, and never by more than 15 %', () => {
    expect([0.005, -0.005, 0.1, -0.1, 1, -1].map((d) => Number(followRate(d).toFixed(3)))).toEqual([1, 1, 0.85, 1.15, 0.85, 1.15]);
    expect(followRate(0.02)).toBeCloseTo(0.97, 6);
  });
});

describe('the presenting player moving the shared clock', () => {
  it('follows a player that ran ahead while the clock stood, not one behind it or further ahead', () => {
    // [lead, seconds the clock has stood, rate, drives]
    const cases: [number, number, number, boolean][] = [
      [0.61, 0.6, 1, true], // the first update after a slow start
      [1.2, 1.0, 1, true],
      [0.3, 0, 1, true],
      [0.9, 0.2, 1, false], // a seek to an earlier moment not yet taken
      [-0.5, 2, 1, false], // a seek to a later moment not yet taken
      [1.5, 1.0, 1.15, true]
    ];
    expect(cases.map(([lead, stood, rate]) => drivesClock(lead, stood, rate))).toEqual(cases.map((c) => c[3]));
  });
});
