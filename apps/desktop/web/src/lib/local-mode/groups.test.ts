import { describe, expect, it } from 'vitest';
import type { LocalMember } from './database';
import { refusal, routed } from './test_support';

const DAY = 86_400_000;

function member(user_id: string, character_name: string | null, role = 'member'): LocalMember {
  return { user_id, character_name, username: user_id, email: `${user_id}@x.invalid`, role, joined_at: '2026-01-01T00:00:00.000Z' };
}

describe('making and changing groups', () => {
  it('makes a group for a known game only, starting on its first encounter', () => {
    const r = routed();
    expect(refusal(() => r.call('POST', '/api/groups', { game_key: 'cs2', name: 'x' }))).toEqual({ status: 400, message: 'Unknown game "cs2".' });
    expect(refusal(() => r.call('POST', '/api/groups', { game_key: 'ffxiv', name: ' ' }))).toEqual({ status: 400, message: 'Name is required.' });
    const generic = r.call('POST', '/api/groups', { name: ' Weekend ', description: '' });
    r.ctx.advance(1_000);
    const ffxiv = r.call('POST', '/api/groups', { game_key: 'ffxiv', name: 'Prog' });
    expect(generic).toMatchObject({ game_key: 'generic', name: 'Weekend', description: null, active_encounter_key: null, active_tier_key: null, storage_limit_bytes: 250_000_000_000 });
    expect(ffxiv).toMatchObject({ active_encounter_key: 'fru', active_tier_key: 'ultimate', role: 'owner', member_count: 1, entitlements: { can_transfer_ownership: true } });
    expect(r.call('GET', '/api/groups').map((g: { id: string }) => g.id)).toEqual([ffxiv.id, generic.id, r.group]);
    expect(r.call('GET', `/api/groups/${ffxiv.id}`)).toMatchObject({
      members: [{ user_id: 'local-user', character_name: 'Local Player', role: 'owner' }],
      invites: []
    });
    expect(r.call('GET', '/api/groups/games').map((g: { key: string }) => g.key)).toEqual(['ffxiv', 'generic']);
    expect(r.call('GET', `/api/groups/${r.group}`).group).toMatchObject({ active_encounter_key: 'm5s', active_tier_key: 'aac_savage_s1' });
  });

  it.each([
    [{ auto_delete_after_days: 0 }, null],
    [{ auto_delete_after_days: -3 }, null],
    [{ auto_delete_after_days: 3650 }, 3650],
    [{ auto_delete_after_days: 3651 }, 'auto_delete_after_days must be at most 3650 (null keeps everything)'],
    [{ auto_delete_after_days: 2.5 }, 'auto_delete_after_days must be a whole number of days'],
    [{ auto_delete_after_days: Number.NaN }, 'auto_delete_after_days must be a whole number of days'],
    [{ auto_delete_after_days: 30, name: '  ' }, 'Name cannot be empty']
  ])('PATCH %o', (body, outcome) => {
    const r = routed();
    r.db.groups[0].auto_delete_after_days = 7;
    const path = `/api/groups/${r.group}`;
    if (typeof outcome === 'string') {
      expect(refusal(() => r.call('PATCH', path, body))).toEqual({ status: 400, message: outcome });
      expect(r.db.groups[0].auto_delete_after_days).toBe(7);
    } else {
      expect(r.call('PATCH', path, body).auto_delete_after_days).toBe(outcome);
    }
  });

  it('moves the tier with the encounter unless the tier is sent too, and ignores keys it does not keep', () => {
    const r = routed();
    const path = `/api/groups/${r.group}`;
    expect(r.call('PATCH', path, { active_encounter_key: 'm9s' })).toMatchObject({ active_tier_key: 'aac_savage_s2' });
    expect(r.call('PATCH', path, { active_encounter_key: 'nope' })).toMatchObject({ active_encounter_key: 'nope', active_tier_key: 'aac_savage_s2' });
    expect(r.call('PATCH', path, { active_encounter_key: 'fru', active_tier_key: 'mine' })).toMatchObject({ active_tier_key: 'mine' });
    expect(r.call('PATCH', path, { keep_whole_recordings: true, description: '  kept  ' })).toMatchObject({ description: '  kept  ' });
    expect(r.db.groups[0]).not.toHaveProperty('keep_whole_recordings');
  });
});

describe('the roster', () => {
  function roster() {
    const r = routed();
    r.db.members[r.group].push(member('user-b', 'Alpha'), member('user-c', null));
    const patch = (user: string, body: unknown) => r.call('PATCH', `/api/groups/${r.group}/members/${user}`, body);
    return { ...r, patch };
  }

  it.each([
    ['user-c', { character_name: 'alpha' }, 409, 'That character name is already in use in this static'],
    ['user-z', { character_name: 'x' }, 404, "That account is not on this static's roster"],
    ['user-c', { character_name: '😀'.repeat(65) }, 400, 'A character name can be at most 64 characters'],
    ['user-c', { role: 'owner' }, 400, 'Only manager, caller and member roles are editable']
  ])('%s %o is refused with %i', (user, body, status, message) => {
    const r = roster();
    expect(refusal(() => r.patch(user, body))).toEqual({ status, message });
  });

  it('accepts 64 emoji, a re-save of one\'s own name in another case, clears empty names and keeps the owner the owner', () => {
    const r = roster();
    expect(r.patch('user-c', { character_name: '😀'.repeat(64) }).members[2].character_name).toHaveLength(128);
    expect(r.patch('user-b', { character_name: ' alpha ', role: 'caller' }).members[1]).toMatchObject({ character_name: 'alpha', role: 'caller' });
    expect(r.patch('user-b', { character_name: '' }).members[1].character_name).toBeNull();
    expect(r.patch('local-user', { role: 'member' }).members[0].role).toBe('owner');
  });

  it('hands the group over; the former owner may still rename it but not disband it, nor rename others', () => {
    const r = roster();
    const path = `/api/groups/${r.group}`;
    expect(refusal(() => r.call('POST', `${path}/ownership`, { user_id: 'local-user' }))).toEqual({ status: 400, message: 'You already own this static' });
    expect(refusal(() => r.call('POST', `${path}/ownership`, { user_id: 'nobody' }))).toEqual({ status: 404, message: "That account is not on this static's roster" });
    expect(refusal(() => r.call('DELETE', `${path}/members/me`))).toEqual({
      status: 409,
      message: 'The owner cannot leave. Transfer ownership to another member first, or disband the static'
    });
    const handed = r.call('POST', `${path}/ownership`, { user_id: 'user-b' });
    expect(handed).toMatchObject({ owner_id: 'user-b', role: 'manager', entitlements: { can_transfer_ownership: false } });
    expect(r.db.members[r.group].map((m) => m.role)).toEqual(['manager', 'owner', 'member']);
    expect(r.call('PATCH', path, { name: 'Renamed' }).name).toBe('Renamed');
    expect(refusal(() => r.call('DELETE', path))).toEqual({ status: 403, message: 'Only the owner can disband this static' });
    expect(refusal(() => r.call('POST', `${path}/ownership`, { user_id: 'user-c' }))).toEqual({ status: 403, message: 'Only the owner can transfer ownership' });
    expect(refusal(() => r.patch('user-c', { character_name: 'x' }))).toEqual({ status: 403, message: "Only the owner can change another member's character name" });
    expect(r.patch('me', { character_name: 'Me' }).members[0].character_name).toBe('Me');
  });

  it('leaving takes the group away with everything disbanding would remove', () => {
    const r = roster();
    const path = `/api/groups/${r.group}`;
    r.call('POST', `/api/sessions/${r.session}/pulls`, { title: 'P' });
    r.call('POST', `/api/sessions/${r.session}/comments`, { body: 'c' });
    r.db.documents.push({ id: 'document-1', group_id: r.group }, { id: 'document-2', group_id: 'elsewhere' });
    r.db.documentRevisions.push({ document_id: 'document-1', rev: 1 }, { document_id: 'document-2', rev: 1 });
    r.call('POST', `${path}/ownership`, { user_id: 'user-b' });
    expect(r.result('DELETE', `${path}/members/me`)).toEqual({ value: { left: true }, mutated: true });
    expect([r.db.groups, r.db.sessions, r.db.pulls, r.db.comments]).toEqual([[], [], [], []]);
    expect([r.db.documents.map((d) => d.id), r.db.documentRevisions.map((d) => d.document_id)]).toEqual([['document-2'], ['document-2']]);
    expect([r.group in r.db.members, r.group in r.db.invites, r.group in r.db.availability]).toEqual([false, false, false]);
    expect(refusal(() => r.call('GET', path))).toEqual({ status: 404, message: 'Group not found.' });
  });

  it('disbanding as owner removes the group and its nights', () => {
    const r = routed();
    r.call('POST', `/api/groups/${r.group}/sessions`, { title: 'More' });
    expect(r.call('DELETE', `/api/groups/${r.group}`)).toEqual({ disbanded: true });
    expect([r.db.groups, r.db.sessions]).toEqual([[], []]);
  });
});

describe('summary', () => {
  it('finds the last and next nights around now and the progress per encounter in catalogue order', () => {
    const r = routed();
    const now = r.ctx.now();
    const iso = (ms: number) => new Date(now + ms).toISOString();
    const path = `/api/groups/${r.group}/summary`;
    r.db.sessions[0].scheduled_for = iso(DAY);
    let s = r.call('GET', path);
    expect([s.last_session, s.next_session?.id]).toEqual([null, r.session]);
    expect(s.progress).toEqual([]);
    expect(s.active_encounter).toMatchObject({ key: 'm5s' });

    const past = r.call('POST', `/api/groups/${r.group}/sessions`, { title: 'Past', scheduled_for: iso(-DAY) });
    const add = (encounter_key: string | null, started: number, extra: Record<string, unknown> = {}) =>
      r.call('PATCH', `/api/sessions/${past.id}/pulls/${r.call('POST', `/api/sessions/${past.id}/pulls`, { title: 't', started_at: iso(started), encounter_key }).id}`, extra);
    add('m6s', -5_000, { boss_hp_remaining_pct: 40, phase_reached_key: 'p1' });
    add('m6s', -4_000, { status: 'clear', boss_hp_remaining_pct: 0, phase_reached_key: 'p3' });
    add('m6s', -3_000, { status: 'wipe', boss_hp_remaining_pct: 12 });
    add('fru', -2_000, { status: 'clear' });
    add(null, -1_000);
    add('m99', -1_000);
    s = r.call('GET', path);
    expect(s.last_session).toEqual({ id: past.id, title: 'Past', scheduled_for: iso(-DAY), ended_at: null, created_at: iso(0) });
    expect(s.progress).toEqual([
      expect.objectContaining({ encounter_key: 'fru', total_pulls: 1, total_clears: 1, first_clear_at: iso(-2_000), best_boss_hp_pct: null, tier_key: 'ultimate' }),
      expect.objectContaining({
        encounter_key: 'm6s',
        best_boss_hp_pct: 0,
        best_phase_key: 'p3',
        total_pulls: 3,
        total_clears: 1,
        first_clear_at: iso(-4_000),
        last_pull_at: iso(-3_000),
        encounter_short_name: 'M6S',
        enrage_seconds: 660,
        group_id: r.group
      })
    ]);
  });
});

describe('invites and routing', () => {
  it('keeps pending invites newest first and revokes by id, quietly for an unknown one', () => {
    const r = routed();
    const path = `/api/groups/${r.group}/invites`;
    expect(refusal(() => r.call('POST', path, { invitee_email: '  ' }))).toEqual({ status: 400, message: 'Invite target is required.' });
    const first = r.call('POST', path, { invitee_email: ' a@b.c ' });
    r.ctx.advance(1_000);
    const second = r.call('POST', path, { invitee_username: 'bee', role: 'caller' });
    expect(first).toMatchObject({ invitee_email: 'a@b.c', invitee_username: null, role: 'member', status: 'pending', invitee_user_id: null });
    expect(r.call('GET', path).map((i: { id: string }) => i.id)).toEqual([second.id, first.id]);
    expect(r.call('DELETE', `${path}/${first.id}`)).toEqual({ deleted: true });
    expect(r.call('DELETE', `${path}/nope`)).toEqual({ deleted: true });
    expect(r.call('GET', `/api/groups/${r.group}`).invites.map((i: { id: string }) => i.id)).toEqual([second.id]);
  });

  it('reads the add-member dialog’s `email` and `username` as well as the stored spellings', () => {
    const r = routed();
    const path = `/api/groups/${r.group}/invites`;
    expect(r.call('POST', path, { email: ' d@e.f ', role: 'member' })).toMatchObject({ invitee_email: 'd@e.f', invitee_username: null });
    expect(r.call('POST', path, { username: ' bee ', role: 'caller' })).toMatchObject({ invitee_username: 'bee', role: 'caller' });
    expect(r.call('POST', path, { invitee_email: 'a@b.c', email: 'other@x' })).toMatchObject({ invitee_email: 'a@b.c' });
    expect(refusal(() => r.call('POST', path, { email: ' ', username: '' }))).toEqual({ status: 400, message: 'Invite target is required.' });
  });

  it.each([
    ['GET', '/api/groups/invites/mine', 'Group not found.'],
    ['GET', '/api/groups/__proto__', 'Group not found.'],
    ['PUT', '/api/groups', 'Group endpoint not implemented locally.'],
    ['GET', '/api/groups/local-static/storage', 'Group endpoint not implemented locally.'],
    ['DELETE', '/api/groups/local-static/members/user-b', 'Group endpoint not implemented locally.'],
    ['GET', '/api/groups/local-static/invites/x', 'Invite endpoint not implemented locally.']
  ])('%s %s answers 404 "%s"', (method, path, message) => {
    const r = routed();
    expect(refusal(() => r.call(method, path))).toEqual({ status: 404, message });
  });
});
