import { describe, expect, it } from 'vitest';
import { formatInviteCode, parseInviteCode } from './invite-code';

describe('invite codes', () => {
  it.each([
    ['https://lorvek.example/invite/t7mw-3rzc?from=chat', 'T7MW3RZC'],
    ['HTTPS://X.EXAMPLE/INVITE/t7mw3rzc#top', 'T7MW3RZC'],
    ['t7mw-3rzc', 'T7MW3RZC'],
    ['T7MW3RZC', 'T7MW3RZC'],
    ['  t7mw 3rzc\n', 'T7MW3RZC'],
    ['https://x.example/invite/ab%2Dcd', 'ABCD'],
    ['https://x.example/invite/ab%E0%A4cd', 'ABE0A4CD'],
    ['lorvek:T7MW3RZC', null],
    ['https://x.example/join/T7MW3RZC', null],
    ['a/b', null],
    ['', null],
    ['   ', null],
    ['-- --', null],
    ['A'.repeat(32), 'A'.repeat(32)],
    ['A1'.repeat(16) + 'B', null]
  ])('%j parses to %j', (text, code) => {
    expect(parseInviteCode(text)).toBe(code);
  });

  it.each([
    ['t7mw3rzc', 'T7MW-3RZC'],
    ['T7MW-3RZC', 'T7MW-3RZC'],
    ['abcdefgh1234', 'ABCDEFGH1234'],
    ['abc', 'ABC']
  ])('%j is shown as %j', (code, shown) => {
    expect(formatInviteCode(code)).toBe(shown);
  });
});
