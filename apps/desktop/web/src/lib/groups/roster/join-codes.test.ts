import { describe, expect, it } from 'vitest';
import {
  format_join_code, invite_label, invite_meta, join_code_body, join_code_facts, join_link, join_link_display, live_join_code,
  parse_expiry_days, parse_use_cap, type JoinCode
} from './join-codes';

const code = (over: Partial<JoinCode>): JoinCode => ({
  id: 'c', code: 'abcd1234', role: 'member', uses: 0, max_uses: null, expires_at: null, revoked_at: null, created_at: '2026-01-01T00:00:00.000Z', ...over
});

describe('join codes and links', () => {
  it.each([
    ['t7mw3rzc', 't7mw-3rzc'],
    ['T7MW-3RZC', 'T7MW-3RZC'],
    ['abc1234', 'abc1234'],
    ['abcd-12345', 'abcd12345'],
    [' ab/cd?12#34 ', 'abcd-1234']
  ])('format_join_code(%j) = %j', (raw, expected) => {
    expect(format_join_code(raw)).toBe(expected);
  });

  it('builds one slash before invite, shows the link without its scheme, and uses odd codes unformatted', () => {
    expect(join_link('https://lorvek.app//', 'abcd1234')).toBe('https://lorvek.app/invite/abcd-1234');
    expect(join_link('http://x.test/', 'abc1234')).toBe('http://x.test/invite/abc1234');
    expect(join_link_display('https://lorvek.app', 'abcd1234')).toBe('lorvek.app/invite/abcd-1234');
    expect(join_link_display('http://x.test', 'abcd1234')).toBe('x.test/invite/abcd-1234');
  });

  it('takes the first code not revoked as live, expired or used up or not', () => {
    const revoked = code({ id: 'a', revoked_at: '2026-01-02T00:00:00.000Z' });
    const spent = code({ id: 'b', uses: 5, max_uses: 5, expires_at: '2020-01-01T00:00:00.000Z' });
    expect(live_join_code([revoked, spent])?.id).toBe('b');
    expect(live_join_code([revoked])).toBeNull();
    expect(live_join_code([{ ...spent, revoked_at: undefined }])?.id).toBe('b');
  });

  it('lists the four facts with defaults muted', () => {
    expect(join_code_facts(code({ uses: 3 }))).toEqual([
      { label: 'Grants', value: 'member', muted: false },
      { label: 'Used', value: '3', muted: false },
      { label: 'Use cap', value: 'none set', muted: true },
      { label: 'Expires', value: 'never', muted: true }
    ]);
    const facts = join_code_facts(code({ max_uses: 20, expires_at: '2026-06-01T12:00:00.000Z' }));
    expect(facts[2]).toEqual({ label: 'Use cap', value: '20', muted: false });
    expect(facts[3]).toMatchObject({ label: 'Expires', muted: false, value: new Date('2026-06-01T12:00:00.000Z').toLocaleDateString(undefined, { dateStyle: 'short' }) });
  });
});

describe('mint form fields', () => {
  it.each([
    ['', null, null],
    ['  ', null, null],
    ['0', null, 'At least 1 day'],
    ['366', null, 'At most 365 days'],
    ['7.5', null, 'Whole days only'],
    ['seven', null, 'Whole days only'],
    ['365', 365, null],
    ['+7', 7, null],
    ['1e1', 10, null]
  ])('parse_expiry_days(%j)', (text, value, error) => {
    expect(parse_expiry_days(text)).toEqual({ value, error });
  });

  it.each([
    ['500', 500, null],
    ['501', null, 'At most 500 uses'],
    ['0', null, 'At least 1 use'],
    ['2.5', null, 'Whole uses only']
  ])('parse_use_cap(%j)', (text, value, error) => {
    expect(parse_use_cap(text)).toEqual({ value, error });
  });

  it('sends only the fields that are set', () => {
    expect(join_code_body(parse_expiry_days(''), parse_use_cap(''))).toEqual({});
    expect(join_code_body(parse_expiry_days('7'), parse_use_cap('20'))).toEqual({ expires_in_days: 7, max_uses: 20 });
    expect(join_code_body(parse_expiry_days(''), parse_use_cap('20'))).toEqual({ max_uses: 20 });
  });
});

describe('pending invites', () => {
  const now = Date.parse('2026-01-01T03:00:00.000Z');
  it.each([
    [{ invitee_user_id: 'u', invitee_username: 'kai', invitee_email: 'k@x' }, 'kai'],
    [{ invitee_user_id: 'u', invitee_email: 'k@x' }, 'k@x'],
    [{ invitee_user_id: 'u' }, 'unknown account'],
    [{ invitee_username: 'kai', invitee_email: 'k@x' }, 'k@x'],
    [{}, 'unknown address']
  ])('invite_label(%j)', (invite, expected) => {
    expect(invite_label({ id: 'i', ...invite })).toBe(expected);
  });

  it('says what a bound and an unclaimed invite wait for', () => {
    const at = '2026-01-01T00:00:00.000Z';
    expect(invite_meta({ id: 'i', invitee_user_id: 'u', role: 'caller', created_at: at }, now)).toBe('as caller · sent 3 hours ago · waiting for them to accept');
    expect(invite_meta({ id: 'i', role: 'member', created_at: at }, now)).toBe('as member · held since 3 hours ago · activates if someone registers with it');
  });
});
