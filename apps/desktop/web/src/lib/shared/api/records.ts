/**
 * The records the service sends (only the fields the screens read; it may send more), each with the
 * check its replies pass at the edge. Local mode answers with the same records.
 */
import type { Game } from '../vocabulary';
import type { Group } from '../stores/groups.svelte';
import type { GroupDetail, GroupRecord, Invite, Member } from '../group-records';
import type { User } from './auth.svelte';
import type { RetentionVideo } from '../sessions/retention';
import { anything, count, flag, list, maybe, nullable, optional, record, text, type Check } from './checks';

// ---- groups and their people ----

export const gameCheck: Check<Game> = record<Game>({ key: text });
export const groupCheck: Check<Group> = record<Group>({ id: text, name: text, game: maybe(gameCheck) });
export const groupRecordCheck: Check<GroupRecord> = record<GroupRecord>({ id: text, name: text });
export const memberCheck: Check<Member> = record<Member>({ user_id: text, username: text });
export const inviteCheck: Check<Invite> = record<Invite>({ id: text });
export const groupDetailCheck: Check<GroupDetail> = record<GroupDetail>({
  group: record<GroupRecord>({ id: text }),
  members: list(memberCheck),
  invites: optional(list(inviteCheck))
});
export const userCheck: Check<User> = record<User>({ id: text, username: text });

/** A token pair as the service hands it out; a renewal may leave the refresh token as it was. */
export interface IssuedPair {
  token: string;
  refresh_token?: string | null;
}
export const issuedPairCheck: Check<IssuedPair> = record<IssuedPair>({ token: text, refresh_token: maybe(text) });

/** What signing in or registering answers. */
export interface SignedIn {
  user: User;
  tokens: IssuedPair;
}
export const signedInCheck: Check<SignedIn> = record<SignedIn>({ user: userCheck, tokens: issuedPairCheck });

/** A user found by name. */
export interface Account {
  id: string;
  username: string;
  avatar_url?: string | null;
}
export const accountCheck: Check<Account> = record<Account>({ id: text, username: text, avatar_url: maybe(text) });

/** An invitation addressed to the viewer. */
export interface IncomingInvite {
  id: string;
  group_name: string;
  game_key?: string | null;
  role?: string | null;
  inviter_username?: string | null;
  created_at?: string | null;
}
export const incomingInviteCheck: Check<IncomingInvite> = record<IncomingInvite>({ id: text, group_name: text });

/** What accepting an invitation answers: the group joined, when the service names it. */
export interface JoinedGroup {
  id?: string;
  [key: string]: unknown;
}
export const joinedGroupCheck: Check<JoinedGroup | null | undefined> = maybe(record<JoinedGroup>({ id: optional(text) }));

export interface JoinCode {
  id: string;
  code: string;
  role: string;
  uses: number;
  max_uses: number | null;
  expires_at: string | null;
  revoked_at?: string | null;
  created_at: string;
  [key: string]: unknown;
}
export const joinCodeCheck: Check<JoinCode> = record<JoinCode>({
  id: text,
  code: text,
  role: text,
  uses: count,
  max_uses: nullable(count),
  expires_at: nullable(text)
});

export interface PresenceReply {
  recording?: unknown;
  heartbeat_seconds?: unknown;
  server_at_ms?: unknown;
  session_id?: unknown;
  session_title?: unknown;
  session_opened?: unknown;
}
/** The presence fields are each read with care where they are used; the reply must be a record. */
export const presenceCheck: Check<PresenceReply> = record<PresenceReply>({});

/** A session whose recordings the storage rules will remove, and when. */
export interface ScheduledEviction {
  session_id: string;
  title: string;
  created_at: string;
  bytes: number;
  effective_at: string;
}
/** A group's storage report: what is due to go and how far over its limit the group is. */
export interface GroupStorage {
  scheduled?: ScheduledEviction[];
  zone?: string | null;
  hard_over_since?: string | null;
  [key: string]: unknown;
}
export const groupStorageCheck: Check<GroupStorage> = record<GroupStorage>({
  scheduled: optional(list(record<ScheduledEviction>({ session_id: text }))),
  zone: maybe(text),
  hard_over_since: maybe(text)
});

// ---- availability ----

export interface SheetMember {
  user_id: string;
  username: string;
  character_name: string | null;
  role: string;
  timezone: string | null;
  pattern: string | null;
  pattern_updated_at: string | null;
}
export interface SheetException {
  id: string;
  user_id: string;
  on_date: string;
  start_slot: number;
  end_slot: number;
  state: string;
  note?: string | null;
}
export interface AvailabilitySheet {
  from?: string;
  to?: string;
  members: SheetMember[];
  exceptions: SheetException[];
}
export interface SavedPattern {
  pattern: string | null;
  updated_at: string | null;
}
export const sheetExceptionCheck: Check<SheetException> = record<SheetException>({
  id: text,
  user_id: text,
  on_date: text,
  start_slot: count,
  end_slot: count,
  state: text
});
export const availabilitySheetCheck: Check<AvailabilitySheet> = record<AvailabilitySheet>({
  members: list(record<SheetMember>({ user_id: text, username: text, pattern: nullable(text) })),
  exceptions: list(sheetExceptionCheck)
});
export const savedPatternCheck: Check<SavedPattern> = record<SavedPattern>({ pattern: nullable(text), updated_at: nullable(text) });

// ---- sessions, pulls, POVs, markers ----

export interface Session {
  id: string;
  title?: string | null;
  finished?: boolean | null;
  ended_at?: string | null;
  ended_at_source?: string | null;
  started_at?: string | null;
  scheduled_for?: string | null;
  created_at?: string | null;
  sync_state?: string | null;
  cut_state?: string | null;
  pulls_windowed?: boolean | null;
  pulls_commit_mode?: string | null;
  pulls_committed_at?: string | null;
  primary_act_import_id?: string | null;
  description?: string | null;
  is_public?: boolean | null;
  started_at_source?: string | null;
  updated_at?: string | null;
  pov_retention?: string | null;
  favorited_at?: string | null;
  [key: string]: unknown;
}
export const sessionCheck: Check<Session> = record<Session>({ id: text, title: maybe(text), finished: maybe(flag), ended_at: maybe(text) });

export interface SessionDetail {
  session: Session;
  group_id?: string | null;
  group_name?: string | null;
  game?: Game | null;
}
export const sessionDetailCheck: Check<SessionDetail> = record<SessionDetail>({
  session: sessionCheck,
  group_id: maybe(text),
  game: maybe(gameCheck)
});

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
export const pullCheck: Check<Pull> = record<Pull>({ id: text });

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
  /** Compared with the file on disk where it is used, which a shape check cannot do. */
  file_size_bytes?: unknown;
  [key: string]: unknown;
}
export const videoCheck: Check<Video> = record<Video>({ id: text, fight_id: maybe(text), state: maybe(text) });

/** The state of an upload as the service holds it: the session holding the POV now and the bytes it has. */
export interface VideoStatus {
  state?: string;
  error_message?: string | null;
  session_id?: string | null;
  /** Compared with the file on disk where it is used, which a shape check cannot do. */
  file_size_bytes?: unknown;
  [key: string]: unknown;
}
export const videoStatusCheck: Check<VideoStatus> = record<VideoStatus>({
  state: optional(text),
  error_message: maybe(text),
  session_id: maybe(text)
});

/** How the bytes of a file upload go: the service names the method, the body's form and whether its token goes along. */
export interface UploadDescriptor {
  method?: unknown;
  body?: unknown;
  auth?: unknown;
  headers?: unknown;
}

/** What starting a file upload answers: the new POV and where its bytes go. */
export interface UploadTarget {
  video_id: string;
  upload_url: string;
  upload?: UploadDescriptor | null;
  [key: string]: unknown;
}
export const uploadTargetCheck: Check<UploadTarget> = record<UploadTarget>({
  video_id: text,
  upload_url: text,
  upload: maybe(record<UploadDescriptor>({}))
});

/** What starting a live stream answers: the new POV, the session it landed in and the POV it continues. */
export interface StartedStream {
  video_id: string;
  session_id?: string | null;
  take_of?: string | null;
  [key: string]: unknown;
}
export const startedStreamCheck: Check<StartedStream> = record<StartedStream>({
  video_id: text,
  session_id: maybe(text),
  take_of: maybe(text)
});

/** What a streamed part answers: the bytes the POV holds now and the session it is in. */
export interface StoredPart {
  /** Compared with the bytes sent where it is used, which a shape check cannot do. */
  size?: unknown;
  session_id?: string | null;
  [key: string]: unknown;
}
export const storedPartCheck: Check<StoredPart | null | undefined> = maybe(record<StoredPart>({ session_id: maybe(text) }));

/** What finishing an upload answers: the session the POV landed in, when the service says. */
export interface CompletedVideo {
  session_id?: string | null;
  [key: string]: unknown;
}
export const completedVideoCheck: Check<CompletedVideo | null | undefined> = maybe(record<CompletedVideo>({ session_id: maybe(text) }));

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
export const markerCheck: Check<Marker> = record<Marker>({ id: text, timestamp_ms: count, marker_type: text, label: text });

export interface MarkerPayload {
  timestamp_ms: number;
  marker_type: string;
  label: string;
  fight_id?: string;
}

/** What a live segment call answers: the segment it started or ended, and whether this call made it
 * or someone else's had already. The leaves are read with care where they are shown. */
export interface LiveSegmentReply {
  pull?: { pull_index?: unknown; sort_order?: unknown; status?: unknown } | null;
  created?: unknown;
  created_by?: { name?: unknown } | null;
  [key: string]: unknown;
}
export const liveSegmentCheck: Check<LiveSegmentReply | null | undefined> = maybe(
  record<LiveSegmentReply>({ pull: maybe(record({})), created_by: maybe(record({})) })
);

export interface Encounter {
  key?: string;
  short_name?: string | null;
  display_name?: string | null;
  phase_definitions?: { key: string; name: string }[] | null;
  [key: string]: unknown;
}
export const encounterCheck: Check<Encounter> = record<Encounter>({ key: optional(text) });
export const encounterReplyCheck: Check<{ encounter?: Encounter | null }> = record<{ encounter?: Encounter | null }>({
  encounter: maybe(encounterCheck)
});

/** Where an actor stood at a moment of a pull, from the imported log. */
export interface PositionSample {
  actor_id: string;
  actor_name?: string | null;
  actor_kind?: string | null;
  fight_offset_ms: number;
  x: number;
  y: number;
}
export const positionSampleCheck: Check<PositionSample> = record<PositionSample>({ actor_id: text, fight_offset_ms: count, x: count, y: count });

/** A mechanic of a pull as the arena draws it. */
export interface MechanicEvent {
  id: string;
  ability_name?: string | null;
  mechanic_kind: string;
  fight_offset_ms: number;
  duration_ms: number;
  source_x?: number | null;
  source_y?: number | null;
  metadata?: { rotation?: number | null } | null;
}
export const mechanicEventCheck: Check<MechanicEvent> = record<MechanicEvent>({ id: text, mechanic_kind: text, fight_offset_ms: count });

export interface ActImport {
  id: string;
  filename?: string | null;
  created_at?: string | null;
}
export const actImportCheck: Check<ActImport> = record<ActImport>({ id: text });

export interface FightImportLink {
  fight_id: string;
  act_import_id: string;
  is_primary?: boolean | null;
}
/** What starting an ACT import answers. */
export interface ImportStart {
  import?: { id?: string; fight_count?: number } | null;
  already_imported?: boolean;
  existing_fight_count?: number;
  existing_import_by?: string | null;
}
export const importStartCheck: Check<ImportStart> = record<ImportStart>({
  import: maybe(record<{ id?: string; fight_count?: number }>({ id: optional(text), fight_count: optional(count) })),
  already_imported: optional(flag)
});

/** What completing an ACT import answers: the segments it made. */
export type ImportDone = { fights?: { id?: string }[] } | null | undefined;
export const importDoneCheck: Check<ImportDone> = maybe(
  record<{ fights?: { id?: string }[] }>({ fights: optional(list(record<{ id?: string }>({ id: optional(text) }))) })
);

export const fightImportLinkCheck: Check<FightImportLink> = record<FightImportLink>({ fight_id: text, act_import_id: text });

export interface CommitTotals {
  kept_ms?: number | null;
  recorded_ms?: number | null;
  bytes?: number | null;
  freed_bytes?: number | null;
}

export interface CommitState {
  mode?: string | null;
  cut_state?: string | null;
  committed_at?: string | null;
  progress?: { recordings_left?: number | null } | null;
  cut_retry_at?: string | null;
  cut_attempts?: number | null;
  cut_error?: string | null;
  auto_commit_at?: string | null;
  auto_commit_mode?: string | null;
}

/** The reply of reading or making a commit; both the editor and the retention panel read it. */
export interface CommitPreview {
  state?: CommitState | null;
  keep_whole?: { default?: boolean; can_cut?: boolean; can_keep_whole?: boolean; static_keeps_whole?: boolean } | null;
  can_commit?: boolean;
  cut_available?: boolean;
  cut_unavailable_reason?: string | null;
  blocked?: { reason: string; cut_only?: boolean }[] | null;
  pulls?: unknown[];
  recordings?: unknown[];
  totals?: CommitTotals | null;
  pulls_changed_at?: string | null;
  [key: string]: unknown;
}
export const commitPreviewCheck: Check<CommitPreview> = record<CommitPreview>({
  can_commit: optional(flag),
  blocked: maybe(list(record<{ reason: string }>({ reason: text })))
});

export interface Comment {
  id: string;
  user_id: string;
  parent_id?: string | null;
  timestamp_ms: number;
  body: string;
  created_at: string;
  edited_at?: string | null;
}
export const commentCheck: Check<Comment> = record<Comment>({ id: text, user_id: text, timestamp_ms: count, body: text, created_at: text });

export interface ParseSummary {
  payload?: unknown;
  cached?: boolean;
  fetched_at?: string | null;
}
export const parseSummaryCheck: Check<ParseSummary> = record<ParseSummary>({ cached: optional(flag) });

export const retentionVideoCheck: Check<RetentionVideo> = record<RetentionVideo>({ fight_id: maybe(text), take_of: maybe(text) });

export interface CatalogEncounter {
  key: string;
  short_name: string;
  display_name: string;
  tier_key: string;
  tier_display_name: string;
  tier_sort_order: number;
  [key: string]: unknown;
}
export const catalogEncounterCheck: Check<CatalogEncounter> = record<CatalogEncounter>({ key: text });

export interface EncounterProgress {
  encounter_key: string;
  encounter_short_name: string;
  tier_key: string;
  tier_display_name: string;
  total_pulls: number;
  total_clears: number;
  best_boss_hp_pct: number | null;
  [key: string]: unknown;
}

export interface GroupSummary {
  group?: GroupRecord;
  progress: EncounterProgress[];
  active_encounter?: unknown;
  last_session?: unknown;
  next_session?: unknown;
}
export const groupSummaryCheck: Check<GroupSummary> = record<GroupSummary>({
  group: optional(groupRecordCheck),
  progress: list(record<EncounterProgress>({ encounter_key: text }))
});

/** A POV in the library's lists. */
export interface Upload {
  id: string;
  group_id: string;
  session_id: string;
  fight_id?: string | null;
  encounter_key?: string | null;
  state?: string | null;
  duration_ms?: number | null;
  captured_at?: string | null;
  created_at?: string | null;
  player_name?: string | null;
  file_size_bytes?: number | null;
  [key: string]: unknown;
}
export const uploadCheck: Check<Upload> = record<Upload>({
  id: text,
  group_id: text,
  session_id: text,
  fight_id: maybe(text),
  duration_ms: maybe(count),
  file_size_bytes: maybe(count)
});

/** A pull in the archive's lists (History, Parses). */
export interface LibraryPullItem {
  id: string;
  session_id: string;
  group_id: string;
  title: string;
  encounter_key: string | null;
  status: string | null;
  succeeded: boolean;
  uploaded: boolean;
  duration_ms: number | null;
  started_at: string | null;
  created_at: string;
  fflogs_report_id: string | null;
  fflogs_fight_index: number | null;
}
export const libraryPullCheck: Check<LibraryPullItem> = record<LibraryPullItem>({ id: text, session_id: text, group_id: text });

/** How many pulls the archive's filter holds and their length together. */
export interface PullTotals {
  count: number;
  duration_ms: number;
}
/** Both are read leniently where they are shown; the reply must be a record. */
export const pullTotalsCheck: Check<PullTotals> = record<PullTotals>({});

/** One event of a day on the archive's timeline: a pull at its start, a POV at its capture, a comment
 * when it was written. `ref_id` is the pull's, POV's or comment's own id. */
export interface TimelineItem {
  kind: 'pull' | 'video' | 'comment';
  at: string;
  session_id: string;
  group_id: string;
  /** A pull's title, a POV's player name, or "Comment". */
  title: string | null;
  /** A pull's status (else its note), a POV's state, a comment's body. */
  detail: string | null;
  ref_id: string;
}
// The kind is shown through a style that names any kind it does not know; it is not refused here.
export const timelineItemCheck: Check<TimelineItem> = record<TimelineItem>({
  at: text,
  session_id: text,
  group_id: text,
  ref_id: text
});

// ---- documents ----

export interface DocumentImage {
  id: string;
  url: string;
}

export interface Document {
  id: string;
  group_id: string;
  title: string;
  encounter_key: string | null;
  encounter_name: string | null;
  body: string;
  rev: number;
  updated_by?: string | null;
  updated_by_name: string | null;
  updated_at: string;
  images: DocumentImage[];
}

export interface DocumentListItem {
  id: string;
  title: string;
  excerpt: string | null;
  encounter_key: string | null;
  encounter_name: string | null;
  updated_by: string | null;
  updated_by_name: string | null;
  updated_at: string;
  image_bytes: number;
}

export interface DocumentList {
  documents: DocumentListItem[];
  images_used_bytes: number;
  images_limit_bytes: number;
}

export interface DocumentRevision {
  rev: number;
  title?: string;
  body?: string;
  author_name?: string | null;
  created_at?: string;
  added?: number;
  removed?: number;
}

export interface ImageUploadReply {
  image: DocumentImage;
  images_used_bytes: number;
}

const documentImageCheck = record<DocumentImage>({ id: text, url: text });
export const documentCheck: Check<Document> = record<Document>({
  id: text,
  group_id: text,
  title: text,
  body: text,
  rev: count,
  images: list(documentImageCheck)
});
export const documentListItemCheck: Check<DocumentListItem> = record<DocumentListItem>({ id: text, title: text });
export const documentListCheck: Check<DocumentList> = record<DocumentList>({
  documents: list(documentListItemCheck),
  images_used_bytes: count,
  images_limit_bytes: count
});
export const documentRevisionCheck: Check<DocumentRevision> = record<DocumentRevision>({ rev: count });
export const imageUploadCheck: Check<ImageUploadReply> = record<ImageUploadReply>({ image: documentImageCheck, images_used_bytes: count });

/** Replies whose screens read them field by field with their own readers. */
export const unread: Check<unknown> = anything;
