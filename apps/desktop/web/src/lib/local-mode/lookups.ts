/** Lookups and the group view that every handler family shares. Each works on the database in
 * hand; a missing record is a 404 with the family's own text. */
import { LOCAL_USER_ID, type LocalDatabase, type LocalGame, type LocalGroup, type LocalMember, type LocalRecord, type LocalSession } from './database';
import { capitalise, vocabulary_of, type GameVocabulary } from '$lib/shared/vocabulary';
import { LocalModeError } from './errors';

export function find_group(db: LocalDatabase, id: string): LocalGroup {
  const group = db.groups.find((g) => g.id === id);
  if (!group) throw new LocalModeError(404, 'Group not found.');
  return group;
}

export function find_session(db: LocalDatabase, id: string): LocalSession {
  const session = db.sessions.find((s) => s.id === id);
  if (!session) throw new LocalModeError(404, 'Session not found.');
  return session;
}

/** Nouns of a session's texts: its group's current game (else the group's stored copy); a missing
 * session or group gives the default nouns. */
export function vocabulary_of_session(db: LocalDatabase, sessionId: string): GameVocabulary {
  const session = db.sessions.find((s) => s.id === sessionId);
  const group = session ? db.groups.find((g) => g.id === session.group_id) : undefined;
  return vocabulary_of(group ? current_game(db, group) : null);
}

/** Nouns of a group's texts: the copy of its game stored with it. */
export function vocabulary_of_group(group: LocalGroup): GameVocabulary {
  return vocabulary_of(group.game);
}

export function find_pull(db: LocalDatabase, sessionId: string, id: string): LocalRecord {
  const pull = db.pulls.find((p) => p.id === id && p.session_id === sessionId);
  if (!pull) throw new LocalModeError(404, `${capitalise(vocabulary_of_session(db, sessionId).segment)} not found.`);
  return pull;
}

export function find_video(db: LocalDatabase, sessionId: string, id: string): LocalRecord {
  const video = db.videos.find((v) => v.id === id && v.session_id === sessionId);
  if (!video) throw new LocalModeError(404, 'Video not found.');
  return video;
}

export function find_act_import(db: LocalDatabase, sessionId: string, id: string): LocalRecord {
  const found = db.actImports.find((a) => a.id === id && a.session_id === sessionId);
  if (!found) throw new LocalModeError(404, 'ACT import not found.');
  return found;
}

/** Sets a group's entry of a map; defineProperty, so an id such as "__proto__" stays a plain key. */
export function set_group_list<T>(map: Record<string, T[]>, groupId: string, list: T[]): T[] {
  Object.defineProperty(map, groupId, { value: list, writable: true, enumerable: true, configurable: true });
  return list;
}

function own_list<T>(map: Record<string, T[]>, groupId: string): T[] {
  // Filled in memory only; a read that changes nothing else is not written back.
  if (!Object.hasOwn(map, groupId) || !Array.isArray(map[groupId])) set_group_list(map, groupId, []);
  return map[groupId];
}

export function members_of(db: LocalDatabase, groupId: string): LocalMember[] {
  return own_list(db.members, groupId);
}

export function pending_invites_of(db: LocalDatabase, groupId: string): LocalRecord[] {
  return own_list(db.invites, groupId).filter((i) => i.status === 'pending');
}

/** The current record of a group's game: the catalogue's, else the copy stored with the group. */
export function current_game(db: LocalDatabase, group: LocalGroup): LocalGame {
  return db.games.find((g) => g.key === group.game_key) ?? group.game;
}

export function group_view(db: LocalDatabase, group: LocalGroup): LocalGroup & { entitlements: Record<string, boolean> } {
  return {
    ...group,
    game: current_game(db, group),
    member_count: members_of(db, group.id).length,
    entitlements: {
      can_manage_members: true,
      can_manage_sessions: true,
      can_call_segments: true,
      can_transfer_ownership: group.owner_id === LOCAL_USER_ID
    }
  };
}
