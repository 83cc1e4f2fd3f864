import { describe, expect, it } from 'vitest';
import type { LocalMember } from './database';
import { refusal, routed } from './test_support';

// The fixed clock reads 2026-03-14 19:30 UTC.
const week = (fill = 'f') => fill.repeat(336);
const member = (user_id: string, character_name: string | null, role: string): LocalMember => ({
  user_id,
  character_name,
  username: user_id,
  email: `${user_id}@x.invalid`,
  role,
  joined_at: '2026-01-01T00:00:00.000Z'
});

describe('the sheet', () => {
  it('defaults to yesterday through 15 days on and accepts 92 days but not 93', () => {
    const r = routed();
    const base = `/api/groups/${r.group}/availability`;
    expect(r.call('GET', base)).toMatchObject({ from: '2026-03-13', to: '2026-03-29' });
    expect(r.result('GET', `${base}?from=2026-01-01&to=2026-04-03`).mutated).toBe(false);
    expect(r.call('GET', `${base}?from=2026-01-01&to=2026-04-03`).to).toBe('2026-04-03');
    expect(refusal(() => r.call('GET', `${base}?from=2026-01-01&to=2026-04-04`))).toEqual({ status: 400, message: 'Ask for at most 92 days at a time' });
  });

  it.each([
    ['?from=&to=2026-03-20', 'A window runs from one date to another, as YYYY-MM-DD'],
    ['?from=2026-02-30&to=2026-03-20', 'A window runs from one date to another, as YYYY-MM-DD'],
    ['?from=2026-03-20&to=2026-03-19', "The window's end is before its start"]
  ])('refuses %s', (query, message) => {
    const r = routed();
    expect(refusal(() => r.call('GET', `/api/groups/${r.group}/availability${query}`))).toEqual({ status: 400, message });
  });

  it('orders members by role then name, and keeps exceptions a day either side of the window', () => {
    const r = routed();
    r.db.members[r.group].push(member('u-z', 'Zed', 'caller'), member('u-a', '  ', 'member'), member('u-m', 'Amy', 'manager'));
    r.db.user.timezone = 'Europe/Lisbon';
    r.db.availabilityExceptions[r.group].push(
      ...['2025-03-08', '2025-03-11', '2025-03-09', '2025-03-12'].map((on_date, i) => ({ id: `x${i}`, user_id: 'u-z', on_date, start_slot: 0, end_slot: 48, state: 'busy' }))
    );
    const s = r.call('GET', `/api/groups/${r.group}/availability?from=2025-03-10&to=2025-03-10`);
    expect(s.members.map((m: { user_id: string; timezone: string | null }) => [m.user_id, m.timezone])).toEqual([
      ['local-user', 'Europe/Lisbon'],
      ['u-m', null],
      ['u-z', null],
      ['u-a', null]
    ]);
    expect(s.exceptions.map((x: { on_date: string }) => x.on_date)).toEqual(['2025-03-09', '2025-03-11']);
  });
});

describe('saving the week', () => {
  it('needs a zone for a painted week but not for clearing it', () => {
    const r = routed();
    const put = (pattern: unknown) => r.call('PUT', `/api/groups/${r.group}/availability/me`, { pattern });
    expect(refusal(() => put(week()))).toEqual({ status: 400, message: 'Set your timezone first — the rest of the static reads your week in it' });
    r.db.user.timezone = 'Europe/Berlin';
    expect(put(` ${week('m')} `)).toEqual({ pattern: week('m'), updated_at: '2026-03-14T19:30:00.000Z' });
    expect(r.call('GET', `/api/groups/${r.group}/availability`).members[0]).toMatchObject({ pattern: week('m') });
    r.db.user.timezone = null;
    expect(put(week('u'))).toEqual({ pattern: null, updated_at: null });
    expect(r.call('GET', `/api/groups/${r.group}/availability`).members[0]).toMatchObject({ pattern: null, pattern_updated_at: null });
  });

  it.each([
    ['f'.repeat(335), 'A week is 336 half-hour slots, Monday first — got 335'],
    [null, 'A week is 336 half-hour slots, Monday first — got 0'],
    ['f'.repeat(100) + 'x' + 'f'.repeat(235), "'x' is not an availability state — use u (unknown), f (free), m (maybe) or b (busy)"]
  ])('refuses %s', (pattern, message) => {
    const r = routed();
    expect(refusal(() => r.call('PUT', `/api/groups/${r.group}/availability/me`, { pattern }))).toEqual({ status: 400, message });
  });
});

describe('exceptions', () => {
  const path = (g: string) => `/api/groups/${g}/availability/me/exceptions`;

  it('defaults to busy from 0 to 48 and checks each field', () => {
    const r = routed();
    expect(r.call('POST', path(r.group), { on_date: '2026-03-20', note: '  ' })).toEqual({
      id: 'availability-exception-1',
      user_id: 'local-user',
      on_date: '2026-03-20',
      start_slot: 0,
      end_slot: 48,
      state: 'busy',
      note: null,
      created_at: '2026-03-14T19:30:00.000Z'
    });
    expect(r.call('POST', path(r.group), { on_date: '2026-03-20', start_slot: 40, end_slot: 96, state: 'free' }).end_slot).toBe(96);
    const slots = 'An exception runs from one half-hour slot to a later one, within 0..96';
    for (const [body, message] of [
      [{ on_date: '20-03-2026' }, 'An exception needs a date, as YYYY-MM-DD'],
      [{ on_date: '2026-03-20', end_slot: 97 }, slots],
      [{ on_date: '2026-03-20', start_slot: 5, end_slot: 5 }, slots],
      [{ on_date: '2026-03-20', start_slot: 1.5 }, slots],
      [{ on_date: '2026-03-20', state: 'unknown' }, 'An exception is free, maybe or busy — an exception saying nothing is a deleted one'],
      [{ on_date: '2026-03-20', note: 'n'.repeat(201) }, 'A note can be at most 200 characters']
    ] as const) {
      expect(refusal(() => r.call('POST', path(r.group), body))).toEqual({ status: 400, message });
    }
  });

  it('refuses the 101st current exception; older ones do not count', () => {
    const r = routed();
    r.db.availabilityExceptions[r.group].push({ id: 'old', user_id: 'local-user', on_date: '2026-03-12', start_slot: 0, end_slot: 48, state: 'busy' });
    for (let i = 0; i < 99; i++) r.call('POST', path(r.group), { on_date: i % 2 ? '2026-03-13' : '2026-04-01' });
    expect(r.call('POST', path(r.group), { on_date: '2026-05-01' }).on_date).toBe('2026-05-01');
    expect(refusal(() => r.call('POST', path(r.group), { on_date: '2026-05-02' }))).toEqual({
      status: 400,
      message: 'You already have 100 exceptions here — remove one first'
    });
  });

  it("removes only the local user's own", () => {
    const r = routed();
    r.db.availabilityExceptions[r.group].push({ id: 'theirs', user_id: 'u-b', on_date: '2026-03-20', start_slot: 0, end_slot: 48, state: 'busy' });
    const mine = r.call('POST', path(r.group), { on_date: '2026-03-20' });
    expect(refusal(() => r.call('DELETE', `${path(r.group)}/theirs`))).toEqual({ status: 404, message: 'No exception of yours with that id' });
    expect(r.result('DELETE', `${path(r.group)}/${mine.id}`)).toEqual({ value: { deleted: true }, mutated: true });
    expect(r.db.availabilityExceptions[r.group].map((x) => x.id)).toEqual(['theirs']);
    expect(refusal(() => r.call('PATCH', `/api/groups/${r.group}/availability/me`, {}))).toEqual({ status: 404, message: 'Group endpoint not implemented locally.' });
  });
});
