/** Service records the review screens read (only the fields they use; the service may send more). */
import type { Game } from '$lib/shared/vocabulary';

export interface ReviewSession {
  id: string;
  title?: string | null;
  ended_at?: string | null;
  ended_at_source?: string | null;
  finished?: boolean | null;
  primary_act_import_id?: string | null;
  pulls_windowed?: boolean | null;
  pulls_commit_mode?: string | null;
  cut_state?: string | null;
  [key: string]: unknown;
}

export interface SessionDetail {
  session: ReviewSession;
  group_id?: string | null;
  group_name?: string | null;
  game?: Game | null;
}

export interface Pull {
  id: string;
  session_id?: string;
  sort_order?: number | null;
  title?: string | null;
  encounter_key?: string | null;
  duration_ms?: number | null;
  territory_name?: string | null;
  primary_act_import_id?: string | null;
  phase_reached_key?: string | null;
  boss_hp_remaining_pct?: number | null;
  started_at?: string | null;
  created_at?: string | null;
  [key: string]: unknown;
}

export type VideoState = 'uploading' | 'processing' | 'ready' | 'failed' | string;

export interface Video {
  id: string;
  fight_id?: string | null;
  take_of?: string | null;
  take_index?: number | null;
  origin?: string | null;
  state?: VideoState | null;
  s3_key?: string | null;
  playback_url?: string | null;
  live_playlist_url?: string | null;
  duration_ms?: number | null;
  playable_until_ms?: number | null;
  window_start_ms?: number | null;
  captured_at?: string | null;
  sync_offset_ms?: number | null;
  sync_aligned?: boolean | null;
  sync_offset_manual?: boolean | null;
  fight_assigned_by?: string | null;
  clock_offset_ms?: number | null;
  clock_offset_rtt_ms?: number | null;
  split?: boolean | null;
  uploader_id?: string | null;
  player_name?: string | null;
  [key: string]: unknown;
}

export interface Marker {
  id: string;
  fight_id?: string | null;
  act_import_id?: string | null;
  user_id?: string | null;
  timestamp_ms: number;
  marker_type: string;
  label: string;
  metadata?: { target_name?: string | null; actor_name?: string | null; player_name?: string | null; source_name?: string | null; [k: string]: unknown } | null;
  created_at?: string | null;
}

export interface Encounter {
  key?: string;
  short_name?: string | null;
  display_name?: string | null;
  phase_definitions?: { key: string; name: string }[] | null;
  [key: string]: unknown;
}

export interface ActImport {
  id: string;
  filename?: string | null;
  created_at?: string | null;
}

export interface FightImportLink {
  fight_id: string;
  act_import_id: string;
  is_primary?: boolean | null;
}

export interface MarkerPayload {
  timestamp_ms: number;
  marker_type: string;
  label: string;
  fight_id?: string;
}

export type ReviewTab = 'video' | 'timeline' | 'parse' | 'history';
