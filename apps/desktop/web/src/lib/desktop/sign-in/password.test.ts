import { describe, expect, it } from 'vitest';
import { confirmationMatch, normaliseResetCode, passwordStrength, registrationProblem, resetProblem } from './password';

describe('passwords', () => {
  it.each([
    ['', 0, 'empty', '0%'],
    ['abc', 1, 'weak', '25%'],
    ['abcdefghij', 1, 'weak', '25%'],
    ['Abcdefghij', 2, 'okay', '55%'],
    ['Abcdefghi1', 3, 'strong', '80%'],
    ['Abcdefgh1!', 4, 'excellent', '100%'],
    ['ÄÖ', 1, 'weak', '25%']
  ])('%j has strength %i', (pw, index, tone, width) => {
    expect(passwordStrength(pw)).toMatchObject({ index, tone, width });
  });

  it('registration tests the mismatch before the length; recovery tests code, length, confirmation', () => {
    expect(registrationProblem('123456789', '123456789')).toBe('Password must be at least 10 characters');
    expect(registrationProblem('123456789012', 'different')).toBe('Passwords do not match');
    expect(registrationProblem('1234567890', '1234567890')).toBeNull();
    expect(resetProblem('', 'x', 'y')).toBe('Paste the code from the email.');
    // Ten code points, though more UTF-16 units, is long enough here.
    expect(resetProblem('c', '😀😀😀😀😀😀😀😀😀😀', 'other')).toBe('Passwords do not match');
    expect(resetProblem('c', '😀😀😀😀', '😀😀😀😀')).toBe('Password must be at least 10 characters');
    expect([confirmationMatch('a', ''), confirmationMatch('a', 'a'), confirmationMatch('a', 'b')]).toEqual(['neutral', 'ok', 'bad']);
  });

  it.each([
    ['https://lorvek.example/reset?email=a%40b&token=ab%2Fcd%3D%3D#x', 'ab/cd=='],
    ['https://lorvek.example/reset?token=%E0%A4', '%E0%A4'],
    ['  abc def\tghi  ', 'abcdefghi'],
    ['abc&token=', 'abc&token=']
  ])('the reset code field %j gives %j', (field, code) => {
    expect(normaliseResetCode(field)).toBe(code);
  });
});
