/** Service records the review screens read (only the fields they use; the service may send more). */
import type { Game } from '$lib/shared/vocabulary';
import type { SessionDetail, Pull, VideoState, Video, Marker, Encounter, ActImport, FightImportLink, MarkerPayload } from '$lib/shared/api/records';
export type { SessionDetail, Pull, VideoState, Video, Marker, Encounter, ActImport, FightImportLink, MarkerPayload };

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

export type ReviewTab = 'video' | 'timeline' | 'parse' | 'history';
