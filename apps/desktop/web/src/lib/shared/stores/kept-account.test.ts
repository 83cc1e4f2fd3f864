import { describe, expect, it } from 'vitest';
import type { KeyValueStorage } from '../storage';
import { KEPT_ACCOUNT_KEY, pressAccount, writeKeptAccount } from './kept-account';

function memory(): KeyValueStorage & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
}

describe('the account a press belongs to', () => {
  it.each([
    // [signed-in user, a kept pair, remembered account, expected]
    [{ id: 'u2' }, true, 'u1', 'u2'],
    [{ id: 'u2' }, false, null, 'u2'],
    [null, true, 'u1', 'u1'],
    [null, false, 'u1', null], // signed out: the remembered account owns nothing
    [null, true, null, null],
    [{ id: '' }, true, 'u1', null]
  ])('user %j, kept pair %s, remembered %j → %j', (user, kept, remembered, want) => {
    const s = memory();
    writeKeptAccount(remembered, s);
    expect(pressAccount(user, kept, s)).toBe(want);
  });

  it('forgets the account with an empty id', () => {
    const s = memory();
    writeKeptAccount('u1', s);
    writeKeptAccount(null, s);
    expect(s.map.has(KEPT_ACCOUNT_KEY)).toBe(false);
  });
});
