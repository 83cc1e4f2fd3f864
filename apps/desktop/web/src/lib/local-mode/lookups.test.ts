import { describe, expect, it } from 'vitest';
import { seed_database } from './database';
import { LocalModeError } from './errors';
import { find_act_import, find_group, find_pull, find_session, find_video, group_view, members_of, pending_invites_of, vocabulary_of_group, vocabulary_of_session } from './lookups';

const T = Date.parse('2026-03-14T19:30:00.000Z');

describe('shared lookups', () => {
  it.each([
    ['group', (db: ReturnType<typeof seed_database>) => find_group(db, 'nope'), 'Group not found.'],
    ['session', (db: ReturnType<typeof seed_database>) => find_session(db, 'nope'), 'Session not found.'],
    ['video of another session', (db: ReturnType<typeof seed_database>) => find_video(db, 'other', 'video-1'), 'Video not found.'],
    ['ACT import of another session', (db: ReturnType<typeof seed_database>) => find_act_import(db, 'other', 'act-1'), 'ACT import not found.']
  ])('a missing %s is a 404', (_name, lookup, message) => {
    const db = seed_database(T);
    db.videos.push({ id: 'video-1', session_id: db.sessions[0].id });
    db.actImports.push({ id: 'act-1', session_id: db.sessions[0].id });
    expect(() => lookup(db)).toThrow(new LocalModeError(404, message));
    expect(() => lookup(db)).toThrow(LocalModeError);
  });

  it('names a missing pull by the segment noun of the session’s current game', () => {
    const db = seed_database(T);
    const sid = db.sessions[0].id;
    db.pulls.push({ id: 'pull-1', session_id: sid });
    expect(find_pull(db, sid, 'pull-1')).toMatchObject({ id: 'pull-1' });
    expect(() => find_pull(db, 'other', 'pull-1')).toThrow(new LocalModeError(404, 'Segment not found.'));
    expect(() => find_pull(db, sid, 'pull-2')).toThrow(new LocalModeError(404, 'Pull not found.'));
    // The group still carries its old copy of the game; the current record decides.
    db.groups[0].game_key = 'generic';
    expect(() => find_pull(db, sid, 'pull-2')).toThrow(new LocalModeError(404, 'Attempt not found.'));
    expect(vocabulary_of_session(db, sid).session).toBe('session');
    expect(vocabulary_of_group(db.groups[0]).session).toBe('raid night');
    expect(vocabulary_of_session(db, sid).caller).toBe('caller');
  });

  it('fills in empty rosters and invite lists, and keeps only pending invites', () => {
    const db = seed_database(T);
    expect(members_of(db, 'other-group')).toEqual([]);
    expect(db.members['other-group']).toEqual([]);
    db.invites['local-static'] = [
      { id: 'invite-1', status: 'pending' },
      { id: 'invite-2', status: 'revoked' }
    ];
    expect(pending_invites_of(db, 'local-static').map((i) => i.id)).toEqual(['invite-1']);
    expect(pending_invites_of(db, '__proto__')).toEqual([]);
    expect(Object.getPrototypeOf(db.invites)).toBe(Object.prototype);
    expect(JSON.parse(JSON.stringify(db.invites))).toHaveProperty('__proto__');
  });

  it('shows a group with the current game, a recounted roster and its rights', () => {
    const db = seed_database(T);
    const group = db.groups[0];
    group.game = { ...group.game, display_name: 'Stale copy' };
    group.member_count = 99;
    db.games[0].display_name = 'Current name';
    db.members['local-static'].push({ ...db.members['local-static'][0], user_id: 'friend', role: 'member' });
    const view = group_view(db, group);
    expect(view.game.display_name).toBe('Current name');
    expect(view.member_count).toBe(2);
    expect(view.entitlements).toEqual({ can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true });
    expect(group.member_count).toBe(99);

    group.owner_id = 'friend';
    db.games = [];
    expect(group_view(db, group)).toMatchObject({ game: { display_name: 'Stale copy' }, entitlements: { can_transfer_ownership: false } });
  });
});
