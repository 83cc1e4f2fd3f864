/** Records the roster page reads from the service. */
import type { Group } from '$lib/shared/stores/groups.svelte';
import type { Invite } from './join-codes';
import type { EncounterProgress } from './progress';
import type { Member } from './roles';

export interface RosterGroupRecord extends Group {
  owner_id?: string;
  auto_delete_after_days?: number | null;
  keep_whole_recordings?: boolean;
  active_tier_key?: string | null;
  active_encounter_key?: string | null;
}

export interface GroupDetail {
  group: RosterGroupRecord;
  members: Member[];
  invites: Invite[];
}

export interface GroupSummary {
  group?: RosterGroupRecord;
  progress: EncounterProgress[];
  active_encounter?: unknown;
  last_session?: unknown;
  next_session?: unknown;
}

export interface Upload {
  id: string;
  group_id?: string | null;
  session_id?: string | null;
  fight_id?: string | null;
  encounter_key?: string | null;
  state?: string | null;
  captured_at?: string | null;
  created_at?: string | null;
  player_name?: string | null;
  file_size_bytes?: number | null;
  [key: string]: unknown;
}
