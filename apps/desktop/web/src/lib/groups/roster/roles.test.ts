import { describe, expect, it } from 'vitest';
import { vocabularyFrom } from '$lib/shared/vocabulary';
import {
  account_tag, character_name_outcome, confirm_name_matches, may_edit_character_name, may_leave_group, may_transfer_ownership,
  member_since, rename_outcome, role_options, roster_count_text, sort_roster, transfer_candidates
} from './roles';
import { member_display_name, type Member } from '$lib/shared/group-records';

const m = (user_id: string, role: string, username: string, character_name: string | null = null): Member => ({
  user_id, role, username, character_name
});

describe('roster order, counts and names', () => {
  it('sorts owner, managers, members, then callers last, each by name, without touching the input', () => {
    const input = [m('c', 'caller', 'zz', 'Zed'), m('x', 'member', 'x', 'Amy'), m('o', 'owner', 'boss'), m('g', 'manager', 'mgr'), m('b', 'member', 'bob', '')];
    const copy = [...input];
    expect(sort_roster(input).map((x) => x.user_id)).toEqual(['o', 'g', 'x', 'b', 'c']);
    expect(input).toEqual(copy);
    expect(roster_count_text(input)).toBe('5 members · 2 managers');
    expect(roster_count_text([m('o', 'owner', 'a')])).toBe('1 member · 1 manager');
    expect(roster_count_text([m('o', 'member', 'a')])).toBe('1 member · 0 managers');
  });

  it('names a member by trimmed character name, else username', () => {
    expect(member_display_name({ username: 'kai', character_name: '  Kai Mora ' })).toBe('Kai Mora');
    expect(member_display_name({ username: 'kai', character_name: '   ' })).toBe('kai');
    expect(member_display_name({ username: 'kai', character_name: null })).toBe('kai');
    expect(account_tag('3f2a-91bc-77de-0000')).toBe('account 3f2a91bc');
  });

  it('names the month of the local date, not of UTC', () => {
    const saved = process.env.TZ;
    try {
      process.env.TZ = 'America/New_York';
      expect(member_since('2026-03-01T02:00:00.000Z')).toBe('Member since February');
      process.env.TZ = 'Europe/Lisbon';
      expect(member_since('2026-03-01T02:00:00.000Z')).toBe('Member since March');
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
    expect(member_since('not a date')).toBe('');
    expect(member_since(null)).toBe('');
  });

  it('locks caller and manager only for e-mail invites', () => {
    expect(role_options('email')).toEqual([
      { role: 'member', locked: false }, { role: 'caller', locked: true }, { role: 'manager', locked: true }
    ]);
    expect(role_options('username').every((o) => !o.locked)).toBe(true);
  });
});

describe('edits', () => {
  it.each([
    [null, 'Kai', { body: { character_name: 'Kai' } }],
    ['Kai', ' Kai ', { reason: 'unchanged' }],
    ['Kai', '   ', { body: { character_name: null } }],
    [null, '   ', { reason: 'unchanged' }],
    ['', '', { reason: 'unchanged' }],
    [null, '😀'.repeat(64), { body: { character_name: '😀'.repeat(64) } }],
    [null, '😀'.repeat(65), { reason: 'too_long' }]
  ])('character_name_outcome(%j, %j)', (current, typed, expected) => {
    expect(character_name_outcome(current, typed)).toEqual(expected);
  });

  it.each([
    ['Kanso', '  Kanso ', { reason: 'unchanged' }],
    ['Kanso', '   ', { reason: 'blank' }],
    ['Kanso', ' Kanso Two ', { body: { name: 'Kanso Two' } }]
  ])('rename_outcome(%j, %j)', (current, typed, expected) => {
    expect(rename_outcome(current, typed)).toEqual(expected);
  });

  it.each([
    ['kanso', 'Kanso', false],
    ['  Kanso  ', 'Kanso', true],
    ['', '   ', false],
    ['   ', '   ', false]
  ])('confirm_name_matches(%j, %j) is %s', (typed, name, expected) => {
    expect(confirm_name_matches(typed, name)).toBe(expected);
  });
});

describe('rights', () => {
  const owner = m('o', 'owner', 'boss');
  const other = m('x', 'member', 'x');
  it('an owner alone may neither transfer nor leave; with others may transfer, not leave', () => {
    const group = { id: 'g', name: 'G', role: 'owner', owner_id: 'o' };
    expect(may_transfer_ownership(group, [owner])).toBe(false);
    expect(may_leave_group(group)).toBe(false);
    expect(may_transfer_ownership(group, [owner, other])).toBe(true);
    expect(transfer_candidates([owner, other], 'o')).toEqual([other]);
    const asManager = { ...group, role: 'manager' };
    expect(may_transfer_ownership(asManager, [owner, other])).toBe(false);
    expect(may_leave_group(asManager)).toBe(true);
  });

  it('a manager edits only their own character name; the owner edits anyone’s', () => {
    expect(may_edit_character_name({ id: 'g', name: 'G', role: 'manager' }, other, 'me')).toBe(false);
    expect(may_edit_character_name({ id: 'g', name: 'G', role: 'manager' }, other, 'x')).toBe(true);
    expect(may_edit_character_name({ id: 'g', name: 'G', role: 'owner' }, other, 'o')).toBe(true);
    expect(may_edit_character_name({ id: 'g', name: 'G', role: 'member' }, other, null)).toBe(false);
  });
});
