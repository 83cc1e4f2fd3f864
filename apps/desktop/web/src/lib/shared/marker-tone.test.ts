import { describe, expect, it } from 'vitest';
import { markerTone } from './marker-tone';

describe('marker tones', () => {
  it('colours named markers and hashes the rest stably', () => {
    expect(markerTone('death')).toBe('var(--lv-marker-death)');
    expect(markerTone('clear')).toBe('var(--lv-success)');
    // "a": 97 % 6 = 1; "ab": (97·31 + 98) % 6 = 3105 % 6 = 3
    expect(markerTone('a')).toBe('var(--lv-marker-phase)');
    expect(markerTone('ab')).toBe('var(--lv-success)');
    // Long names wrap modulo 2^32 and still land on a colour.
    expect(markerTone('x'.repeat(200))).toMatch(/^var\(--lv-/);
    // Names of plain-object members are marker types like any other.
    expect(markerTone('constructor')).toMatch(/^var\(--lv-/);
  });
});
