/** One group's records as the service sends them: the group, its members and its pending invites. */
import type { Group } from './stores/groups.svelte';

export interface Member {
  user_id: string;
  username: string;
  character_name?: string | null;
  role: string;
  joined_at?: string | null;
  timezone?: string | null;
  [key: string]: unknown;
}

/** A member's trimmed character name, else their username. */
export function member_display_name(member: Pick<Member, 'character_name' | 'username'>): string {
  const name = (member.character_name ?? '').trim();
  return name !== '' ? name : member.username;
}

/** The part of a member that names them, all a list of names needs. */
export type MemberName = Pick<Member, 'user_id' | 'character_name'> & Partial<Pick<Member, 'username'>>;

export interface Invite {
  id: string;
  invitee_user_id?: string | null;
  invitee_username?: string | null;
  invitee_email?: string | null;
  role?: string | null;
  created_at?: string | null;
  [key: string]: unknown;
}

export interface GroupRecord extends Group {
  owner_id?: string;
  auto_delete_after_days?: number | null;
  keep_whole_recordings?: boolean;
  active_tier_key?: string | null;
  active_encounter_key?: string | null;
}

export interface GroupDetail {
  group: GroupRecord;
  members: Member[];
  /** Left out where the viewer may not see them; read as none. */
  invites?: Invite[];
}
