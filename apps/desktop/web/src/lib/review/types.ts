/** Service records the review screens read (only the fields they use; the service may send more). */
import type {
  Session, SessionDetail, Pull, VideoState, Video, Marker, Encounter, ActImport, FightImportLink, MarkerPayload, PositionSample, MechanicEvent
} from '$lib/shared/api/records';
export type { Session, SessionDetail, Pull, VideoState, Video, Marker, Encounter, ActImport, FightImportLink, MarkerPayload, PositionSample, MechanicEvent };

export type ReviewTab = 'video' | 'timeline' | 'parse' | 'history';
