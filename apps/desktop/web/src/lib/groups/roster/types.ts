/** Records the roster page reads from the service. */
import type { GroupRecord } from '$lib/shared/group-records';
import type { EncounterProgress } from './progress';

export interface GroupSummary {
  group?: GroupRecord;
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
