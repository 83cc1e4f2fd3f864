/** Who may do what on the roster page, how the roster is ordered and named, and how its edits are
 * checked before anything is sent. The service stays the authority; these only shape the page. */
import type { Member } from '$lib/shared/group-records';
import type { GameVocabulary } from '$lib/shared/vocabulary';

export type Role = 'owner' | 'manager' | 'caller' | 'member';
export type InviteMode = 'username' | 'email' | 'link';

export const CHARACTER_NAME_MAX = 64;

export interface RosterGroup {
  id: string;
  name: string;
  role?: string;
  owner_id?: string;
  entitlements?: { can_manage_members?: boolean; can_manage_sessions?: boolean };
  [key: string]: unknown;
}

export interface RoleOption {
  role: Role;
  locked: boolean;
}

/** A body to send, or why nothing is sent. */
export type EditOutcome<B> = { body: B; reason?: undefined } | { body?: undefined; reason: string };

export interface TransferConsequences {
  loses: string[];
  keeps: string[];
}

const code_points = (s: string) => [...s].length;

const RANK: Record<string, number> = { owner: 0, manager: 1, member: 2 };
const rank_of = (role: string) => RANK[role] ?? 9;
const sort_key = (m: Member) => (m.character_name ? m.character_name : m.username);

/** Owner, managers, members, then everyone else (callers included), each by name. */
export function sort_roster<M extends Member>(members: readonly M[]): M[] {
  return [...members].sort((a, b) => rank_of(a.role) - rank_of(b.role) || sort_key(a).localeCompare(sort_key(b)));
}

export function roster_count_text(members: readonly Member[]): string {
  const n = members.length;
  const m = members.filter((x) => x.role === 'owner' || x.role === 'manager').length;
  return `${n} member${n === 1 ? '' : 's'} · ${m} manager${m === 1 ? '' : 's'}`;
}

/** An e-mail invite binds no confirmed account, so it can grant no more than member. */
export function role_options(mode: InviteMode): RoleOption[] {
  const locked = mode === 'email';
  return [
    { role: 'member', locked: false },
    { role: 'caller', locked },
    { role: 'manager', locked }
  ];
}

export function role_description(role: string, vocabulary: GameVocabulary): string {
  if (role === 'member') return 'Uploads their POV, reviews sessions.';
  if (role === 'caller') return `Also makes and commits ${vocabulary.segment_plural}.`;
  return 'Also invites and removes members.';
}

export function member_since(joinedAt: string | null | undefined): string {
  const t = Date.parse(String(joinedAt ?? ''));
  if (!Number.isFinite(t)) return '';
  return `Member since ${new Date(t).toLocaleString('en-US', { month: 'long' })}`;
}

export function account_tag(id: string): string {
  return `account ${String(id).replace(/-/g, '').slice(0, 8)}`;
}

export function is_viewer(member: Pick<Member, 'user_id'>, viewerId: string | null | undefined): boolean {
  return viewerId !== null && viewerId !== undefined && viewerId === member.user_id;
}

/** One's own name, or anyone's for the owner: a manager sets only their own. */
export function may_edit_character_name(group: RosterGroup, member: Member, viewerId: string | null | undefined): boolean {
  return is_viewer(member, viewerId) || group.role === 'owner';
}

export function character_name_outcome(
  current: string | null | undefined,
  typed: string
): EditOutcome<{ character_name: string | null }> {
  const next = typed.trim() || null;
  const was = (current ?? '').trim() || null;
  if (next === was) return { reason: 'unchanged' };
  if (next !== null && code_points(next) > CHARACTER_NAME_MAX) return { reason: 'too_long' };
  return { body: { character_name: next } };
}

export function transfer_candidates<M extends Member>(members: readonly M[], ownerId: string | null | undefined): M[] {
  return members.filter((m) => m.user_id !== ownerId);
}

export function may_transfer_ownership(group: RosterGroup, members: readonly Member[]): boolean {
  return group.role === 'owner' && transfer_candidates(members, group.owner_id).length > 0;
}

export function may_leave_group(group: RosterGroup): boolean {
  return group.role !== 'owner';
}

export function transfer_consequences(vocabulary: GameVocabulary): TransferConsequences {
  return {
    loses: [`Disbanding the ${vocabulary.group}`, 'Transferring ownership'],
    keeps: [`A manager's rights: the roster, invites and ${vocabulary.session_plural}`]
  };
}

export function is_group_owner(group: RosterGroup | null | undefined): boolean {
  return group?.role === 'owner';
}

export function rename_outcome(current: string, typed: string): EditOutcome<{ name: string }> {
  const next = typed.trim();
  if (next === '') return { reason: 'blank' };
  if (next === current.trim()) return { reason: 'unchanged' };
  return { body: { name: next } };
}

/** The name exactly, case included; a blank group name never matches. */
export function confirm_name_matches(typed: string, groupName: string): boolean {
  const name = groupName.trim();
  return name !== '' && typed.trim() === name;
}
