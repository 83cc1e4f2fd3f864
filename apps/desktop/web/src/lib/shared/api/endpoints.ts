/**
 * The web-service calls, grouped by resource. Each operation builds one path (and the body or query
 * where the catalogue owns it), sends it through the client and checks the reply's shape once, so
 * every caller gets the record it asked for or a `ReplyShapeError`; nothing else happens here.
 * Identifiers are percent-encoded one path segment each, so an id can never reach another path.
 */
import type { ApiClient, RelayedReply, RequestOptions } from './client';
import { checkReply, list, nothing, type Check } from './checks';
import * as r from './records';

type Id = string | number;
type QueryValue = string | number | boolean | null | undefined;
export type QueryRecord = Record<string, QueryValue>;

/** "?k=v&…" in the record's key order, leaving out null, missing and empty values; "" when none is left. */
export function queryString(record: QueryRecord | null | undefined): string {
  if (!record) return '';
  const pairs: string[] = [];
  for (const [k, v] of Object.entries(record)) {
    if (v === null || v === undefined || v === '') continue;
    pairs.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return pairs.length ? `?${pairs.join('&')}` : '';
}

/**
 * One identifier as one path segment. URL parsing treats "." and ".." (even as %2E) as steps, so those
 * two go doubly encoded: they then name a resource that does not exist instead of a parent path.
 */
export function pathSegment(id: Id): string {
  const enc = encodeURIComponent(String(id));
  return enc === '.' || enc === '..' ? enc.replace(/\./g, '%252E') : enc;
}

/** Joins path pieces; every identifier becomes exactly one encoded segment. */
export function apiPath(strings: TemplateStringsArray, ...ids: Id[]): string {
  let out = strings[0];
  ids.forEach((id, i) => {
    out += pathSegment(id) + strings[i + 1];
  });
  return out;
}
const p = apiPath;


// ---- what the calls send ----
// Bodies the screens build field by field; the service reads the fields it knows.
export type NewGroup = { name: string; game_key?: string | null; [key: string]: unknown };
export type GroupChanges = { name?: string; auto_delete_after_days?: number | null; keep_whole_recordings?: boolean; [key: string]: unknown };
export type MemberChanges = { role?: string; character_name?: string | null };
export type NewInvite = { username?: string; user_id?: string; email?: string; role?: string; [key: string]: unknown };
export type NewJoinCode = { role?: string; max_uses?: number; expires_in_days?: number };
export type NewSheetException = { on_date: string; start_slot: number; end_slot: number; state: string; note?: string };
export type DocumentDraft = { title: string; body?: string; encounter_key?: string | null; [key: string]: unknown };
export type DocumentSave = { expected_rev: number; title?: string; body?: string; encounter_key?: string | null };
export type NewSession = { title: string; description?: string; scheduled_for?: string };
export type SessionChanges = Record<string, unknown>;
export type NewPull = Record<string, unknown>;
export type PullChanges = Record<string, unknown>;
export type PullRanges = unknown;
export type LiveCall = Record<string, unknown>;
export type NewComment = Record<string, unknown>;
export type ProfileChanges = { username?: string; timezone?: string | null };
export type Credentials = { email: string; password: string };
export type Registration = { email: string; username: string; password: string };
/** A file upload: the file as the service is told of it and where it belongs. */
export type NewUpload = {
  member_user_id: string;
  filename: string;
  file_size: number;
  fight_id: string | null;
  captured_at: string | null;
  duration_ms: number | null;
  zone_id: string | null;
  zone_name: string | null;
  segment_status: string | null;
  segment_index: number | null;
};
/** A live stream: a POV that starts empty and grows part by part. */
export type NewStream = {
  member_user_id: string | null;
  filename: string;
  file_size: 0;
  captured_at: string;
  origin: 'stream';
  clock?: Record<string, unknown>;
};
/** Hands the full address and the client's headers to whoever sends a part's bytes, and gets the reply back. */
export type PartRelay = (url: string, headers: Record<string, string>) => Promise<RelayedReply>;

type PartExtra = Iterable<[string, string | number]> | Record<string, string | number>;

/** A part's address: the offset first, then the extra pairs in their order. */
function partPath(sid: Id, vid: Id, offset: number, extra: PartExtra): string {
  const q = new URLSearchParams();
  q.append('offset', String(offset));
  const pairs = Symbol.iterator in Object(extra) ? (extra as Iterable<[string, string | number]>) : Object.entries(extra);
  for (const [k, v] of pairs) q.append(k, String(v));
  return p`/api/sessions/${sid}/videos/${vid}/parts` + `?${q.toString()}`;
}

export function createEndpoints(client: ApiClient) {
  const c = client;
  const ask = <T>(check: Check<T>, method: string, path: string, sent: Promise<unknown>): Promise<T> =>
    sent.then((reply) => checkReply(`${method} ${path.split('?')[0]}`, check, reply));
  const get = <T>(check: Check<T>, path: string, opts?: RequestOptions) => ask(check, 'GET', path, c.get(path, opts));
  const post = <T>(check: Check<T>, path: string, body?: unknown) => ask(check, 'POST', path, c.post(path, body));
  const patch = <T>(check: Check<T>, path: string, body?: unknown) => ask(check, 'PATCH', path, c.patch(path, body));
  const put = <T>(check: Check<T>, path: string, body?: unknown) => ask(check, 'PUT', path, c.put(path, body));
  const del = <T>(check: Check<T>, path: string, body?: unknown) => ask(check, 'DELETE', path, c.delete(path, body));
  const form = <T>(check: Check<T>, path: string, body: FormData) => ask(check, 'POST', path, c.sendRaw('POST', path, body));
  return {
    authApi: {
      me: (opts?: RequestOptions) => get(r.userCheck, '/api/auth/me', opts),
      login: (credentials: Credentials) => post(r.signedInCheck, '/api/auth/login', credentials),
      register: (details: Registration) => post(r.signedInCheck, '/api/auth/register', details),
      refresh: (refreshToken: string) => post(r.issuedPairCheck, '/api/auth/refresh', { refresh_token: refreshToken })
    },
    zonesApi: {
      list: (gameKey?: string | null) => get(r.unread, `/api/zones${queryString({ game_key: gameKey })}`)
    },
    encountersApi: {
      list: (gameKey?: string | null, tierKey?: string | null) =>
        get(list(r.catalogEncounterCheck), `/api/encounters${queryString({ game_key: gameKey, tier_key: tierKey })}`),
      get: (key: Id) => get(r.encounterReplyCheck, p`/api/encounters/${key}`)
    },
    groupsApi: {
      list: () => get(list(r.groupCheck), '/api/groups'),
      games: () => get(list(r.gameCheck), '/api/groups/games'),
      create: (group: NewGroup) => post(r.groupCheck, '/api/groups', group),
      detail: (gid: Id) => get(r.groupDetailCheck, p`/api/groups/${gid}`),
      update: (gid: Id, changes: GroupChanges) => patch(r.groupRecordCheck, p`/api/groups/${gid}`, changes),
      summary: (gid: Id) => get(r.groupSummaryCheck, p`/api/groups/${gid}/summary`),
      storage: (gid: Id) => get(r.groupStorageCheck, p`/api/groups/${gid}/storage`),
      disband: (gid: Id) => del(nothing, p`/api/groups/${gid}`),
      transferOwnership: (gid: Id, userId: Id) => post(r.groupRecordCheck, p`/api/groups/${gid}/ownership`, { user_id: userId })
    },
    membersApi: {
      update: (gid: Id, userId: Id, changes: MemberChanges) => patch(r.groupDetailCheck, p`/api/groups/${gid}/members/${userId}`, changes),
      remove: (gid: Id, userId: Id) => del(nothing, p`/api/groups/${gid}/members/${userId}`),
      leave: (gid: Id) => del(nothing, p`/api/groups/${gid}/members/me`)
    },
    invitesApi: {
      list: (gid: Id) => get(list(r.inviteCheck), p`/api/groups/${gid}/invites`),
      create: (gid: Id, invite: NewInvite) => post(r.inviteCheck, p`/api/groups/${gid}/invites`, invite),
      remove: (gid: Id, inviteId: Id) => del(nothing, p`/api/groups/${gid}/invites/${inviteId}`),
      accept: (inviteId: Id) => post(r.joinedGroupCheck, p`/api/groups/invites/${inviteId}/accept`, {}),
      decline: (inviteId: Id) => post(nothing, p`/api/groups/invites/${inviteId}/decline`, {}),
      mine: () => get(list(r.incomingInviteCheck), '/api/groups/invites/mine')
    },
    joinCodesApi: {
      preview: (code: Id) => get(r.unread, p`/api/invites/${code}`),
      redeem: (code: Id) => post(r.unread, p`/api/invites/${code}/redeem`, {}),
      list: (gid: Id) => get(list(r.joinCodeCheck), p`/api/groups/${gid}/join-codes`),
      create: (gid: Id, options?: NewJoinCode) => post(r.joinCodeCheck, p`/api/groups/${gid}/join-codes`, options ?? {}),
      revoke: (gid: Id, codeId: Id) => del(nothing, p`/api/groups/${gid}/join-codes/${codeId}`)
    },
    presenceApi: {
      list: (gid: Id) => get(r.presenceCheck, p`/api/groups/${gid}/presence`),
      beat: (gid: Id, sid?: Id | null) => post(r.presenceCheck, p`/api/groups/${gid}/presence`, { session_id: sid ?? null }),
      stop: (gid: Id) => del(r.presenceCheck, p`/api/groups/${gid}/presence`)
    },
    availabilityApi: {
      sheet: (gid: Id, range: { from?: string | null; to?: string | null } = {}) =>
        get(r.availabilitySheetCheck, p`/api/groups/${gid}/availability` + queryString({ from: range.from, to: range.to })),
      savePattern: (gid: Id, pattern: string) => put(r.savedPatternCheck, p`/api/groups/${gid}/availability/me`, { pattern }),
      addException: (gid: Id, exception: NewSheetException) =>
        post(r.sheetExceptionCheck, p`/api/groups/${gid}/availability/me/exceptions`, exception),
      removeException: (gid: Id, exceptionId: Id) =>
        del(nothing, p`/api/groups/${gid}/availability/me/exceptions/${exceptionId}`)
    },
    documentsApi: {
      list: (gid: Id) => get(r.documentListCheck, p`/api/groups/${gid}/documents`),
      create: (gid: Id, doc: DocumentDraft) => post(r.documentCheck, p`/api/groups/${gid}/documents`, doc),
      read: (did: Id) => get(r.documentCheck, p`/api/documents/${did}`),
      save: (did: Id, doc: DocumentSave) => put(r.documentCheck, p`/api/documents/${did}`, doc),
      remove: (did: Id) => del(nothing, p`/api/documents/${did}`),
      revisions: (did: Id) => get(list(r.documentRevisionCheck), p`/api/documents/${did}/revisions`),
      revision: (did: Id, rev: Id) => get(r.documentRevisionCheck, p`/api/documents/${did}/revisions/${rev}`),
      restore: (did: Id, rev: Id) => post(r.documentCheck, p`/api/documents/${did}/revisions/${rev}/restore`, {}),
      uploadImage: (did: Id, image: Blob, fileName = 'image.png') => {
        const body = new FormData();
        body.append('file', image, fileName);
        return form(r.imageUploadCheck, p`/api/documents/${did}/images`, body);
      },
      removeImage: (did: Id, imageId: Id) => del(nothing, p`/api/documents/${did}/images/${imageId}`),
      forSession: (sid: Id) => get(list(r.documentListItemCheck), p`/api/sessions/${sid}/documents`)
    },
    sessionsApi: {
      list: (gid: Id) => get(list(r.sessionCheck), p`/api/groups/${gid}/sessions`),
      create: (gid: Id, session: NewSession) => post(r.sessionCheck, p`/api/groups/${gid}/sessions`, session),
      detail: (sid: Id) => get(r.sessionDetailCheck, p`/api/sessions/${sid}`),
      update: (sid: Id, changes: SessionChanges) => patch(r.sessionCheck, p`/api/sessions/${sid}`, changes),
      remove: (sid: Id) => del(nothing, p`/api/sessions/${sid}`)
    },
    pullsApi: {
      list: (sid: Id) => get(list(r.pullCheck), p`/api/sessions/${sid}/pulls`),
      create: (sid: Id, pull: NewPull) => post(r.pullCheck, p`/api/sessions/${sid}/pulls`, pull),
      update: (sid: Id, pid: Id, changes: PullChanges) => patch(r.pullCheck, p`/api/sessions/${sid}/pulls/${pid}`, changes),
      remove: (sid: Id, pid: Id) => del(nothing, p`/api/sessions/${sid}/pulls/${pid}`),
      save: (sid: Id, ranges: PullRanges) => put(nothing, p`/api/sessions/${sid}/pulls`, ranges),
      commitPreview: (sid: Id) => get(r.commitPreviewCheck, p`/api/sessions/${sid}/pulls/commit`),
      commit: (sid: Id, keepWhole: boolean) => post(r.commitPreviewCheck, p`/api/sessions/${sid}/pulls/commit`, { keep_whole: keepWhole }),
      positions: (sid: Id, pid: Id, filter?: QueryRecord | null) =>
        get(list(r.positionSampleCheck), p`/api/sessions/${sid}/pulls/${pid}/positions` + queryString(filter)),
      mechanicEvents: (sid: Id, pid: Id) => get(list(r.mechanicEventCheck), p`/api/sessions/${sid}/pulls/${pid}/mechanic-events`),
      liveStart: (sid: Id, call: LiveCall) => post(r.liveSegmentCheck, p`/api/sessions/${sid}/pulls/live/start`, call),
      liveEnd: (sid: Id, call: LiveCall) => post(r.liveSegmentCheck, p`/api/sessions/${sid}/pulls/live/end`, call)
    },
    markersApi: {
      list: (sid: Id) => get(list(r.markerCheck), p`/api/sessions/${sid}/markers`),
      create: (sid: Id, marker: r.MarkerPayload) => post(r.markerCheck, p`/api/sessions/${sid}/markers`, marker),
      remove: (sid: Id, mid: Id) => del(nothing, p`/api/sessions/${sid}/markers/${mid}`),
      live: (sid: Id, mark: LiveCall) => post(r.unread, p`/api/sessions/${sid}/markers/live`, mark)
    },
    commentsApi: {
      list: (sid: Id) => get(list(r.commentCheck), p`/api/sessions/${sid}/comments`),
      create: (sid: Id, comment: NewComment) => post(r.commentCheck, p`/api/sessions/${sid}/comments`, comment),
      update: (sid: Id, cid: Id, changes: { body: string }) => patch(r.commentCheck, p`/api/sessions/${sid}/comments/${cid}`, changes),
      remove: (sid: Id, cid: Id) => del(nothing, p`/api/sessions/${sid}/comments/${cid}`)
    },
    actImportsApi: {
      list: (sid: Id) => get(list(r.actImportCheck), p`/api/sessions/${sid}/act-imports`),
      fightImports: (sid: Id) => get(list(r.fightImportLinkCheck), p`/api/sessions/${sid}/fight-imports`),
      initiate: (sid: Id, imp: unknown) => post(r.importStartCheck, p`/api/sessions/${sid}/act-imports/initiate`, imp),
      stream: (sid: Id, iid: Id, lines: unknown) => post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/stream`, lines),
      uploadFights: (sid: Id, iid: Id, fights: unknown) => post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/fights`, { fights }),
      uploadMarkers: (sid: Id, iid: Id, markers: unknown, replace = false) =>
        post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/markers`, { markers, replace_existing: replace }),
      uploadSyncPoints: (sid: Id, iid: Id, points: unknown, replace = false) =>
        post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/sync-points`, { sync_points: points, replace_existing: replace }),
      complete: (sid: Id, iid: Id, encounterCount: number) =>
        post(r.importDoneCheck, p`/api/sessions/${sid}/act-imports/${iid}/complete`, { encounter_count: encounterCount }),
      uploadPositions: (sid: Id, iid: Id, samples: unknown) => post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/positions`, samples),
      uploadMechanicEvents: (sid: Id, iid: Id, events: unknown) =>
        post(r.unread, p`/api/sessions/${sid}/act-imports/${iid}/mechanic-events`, events)
    },
    videosApi: {
      initiate: (sid: Id, upload: NewUpload) => post(r.uploadTargetCheck, p`/api/sessions/${sid}/videos/initiate`, upload),
      initiateStream: (sid: Id, stream: NewStream) => post(r.startedStreamCheck, p`/api/sessions/${sid}/videos/initiate`, stream),
      /** A part whose bytes the back end reads from the file as they leave; `relay` sends them. */
      relayPart: (sid: Id, vid: Id, offset: number, extra: PartExtra, relay: PartRelay) => {
        const path = partPath(sid, vid, offset, extra);
        return ask(r.storedPartCheck, 'POST', path, c.sendVia(path, relay));
      },
      appendPart: (sid: Id, vid: Id, offset: number, bytes: ArrayBuffer | ArrayBufferView | Blob, extra: PartExtra = []) => {
        const path = partPath(sid, vid, offset, extra);
        return ask(r.storedPartCheck, 'POST', path, c.postBytes(path, bytes));
      },
      list: (sid: Id, opts: { includeWindows?: boolean } = {}) =>
        get(list(r.videoCheck), p`/api/sessions/${sid}/videos` + (opts.includeWindows === true ? '?include=windows' : '')),
      status: (sid: Id, vid: Id) => get(r.videoStatusCheck, p`/api/sessions/${sid}/videos/${vid}/status`),
      complete: (sid: Id, vid: Id) => post(r.completedVideoCheck, p`/api/sessions/${sid}/videos/${vid}/complete`, {}),
      fail: (sid: Id, vid: Id, errorMessage?: string) =>
        post(nothing, p`/api/sessions/${sid}/videos/${vid}/fail`, errorMessage === undefined ? {} : { error_message: errorMessage }),
      setSyncOffset: (sid: Id, vid: Id, ms: number) => patch(r.videoCheck, p`/api/sessions/${sid}/videos/${vid}`, { sync_offset_ms: ms }),
      /** The presence of a key decides the move: `split`, else `sessionId`, else `fightId`. */
      movePov: (sid: Id, vid: Id, target: { split?: unknown; sessionId?: Id | null; fightId?: Id | null }) => {
        const body =
          'split' in target ? { split: true } : 'sessionId' in target ? { session_id: target.sessionId } : { fight_id: target.fightId };
        return patch(r.videoCheck, p`/api/sessions/${sid}/videos/${vid}`, body);
      }
    },
    libraryApi: {
      videos: (filter?: QueryRecord | null) => get(list(r.uploadCheck), `/api/library/videos${queryString(filter)}`),
      pulls: (filter?: QueryRecord | null) => get(list(r.libraryPullCheck), `/api/library/pulls${queryString(filter)}`),
      pullTotals: (filter?: QueryRecord | null) => {
        const { limit: _limit, ...rest } = filter ?? {};
        return get(r.pullTotalsCheck, `/api/library/pulls/totals${queryString(rest)}`);
      },
      parses: (filter?: QueryRecord | null) => get(list(r.libraryPullCheck), `/api/library/parses${queryString(filter)}`),
      timeline: (date?: string | null, gid?: Id | null) => get(list(r.timelineItemCheck), `/api/library/timeline${queryString({ date, group_id: gid })}`)
    },
    fflogsApi: {
      fightSummary: (reportId: Id, fightIndex: Id) =>
        get(r.parseSummaryCheck, p`/api/integrations/fflogs/reports/${reportId}/fights/${fightIndex}/summary`)
    },
    notificationsApi: {
      list: (opts: { unreadOnly?: boolean; limit?: number | null } = {}) =>
        get(r.unread, `/api/notifications${queryString({ unread_only: opts.unreadOnly === true ? 'true' : null, limit: opts.limit })}`),
      markRead: (id: Id) => post(nothing, p`/api/notifications/${id}/read`),
      markAllRead: () => post(nothing, '/api/notifications/read-all')
    },
    usersApi: {
      updateProfile: (changes: ProfileChanges) => patch(r.userCheck, '/api/users/me', changes),
      setTimezone: (zone: string) => patch(r.userCheck, '/api/users/me', { timezone: zone }),
      uploadAvatar: (file: Blob) => {
        const body = new FormData();
        body.append('file', file);
        return form(r.userCheck, '/api/users/me/avatar', body);
      },
      removeAvatar: () => del(r.userCheck, '/api/users/me/avatar'),
      changeEmail: (change: { new_email: string; current_password: string }) => post(r.userCheck, '/api/users/me/email', change),
      changePassword: (change: { current_password: string; new_password: string }) => post(nothing, '/api/users/me/password', change),
      lookup: (username: string) => get(r.accountCheck, `/api/users/lookup${queryString({ username })}`),
      deleteAccount: (confirmation: { current_password: string }) => del(nothing, '/api/users/me', confirmation)
    },
    passwordResetApi: {
      request: (email: string) => post(nothing, '/api/auth/forgot-password', { email }),
      reset: (token: string, newPassword: string) => post(nothing, '/api/auth/reset-password', { token, new_password: newPassword })
    }
  };
}

export type EndpointCatalogue = ReturnType<typeof createEndpoints>;
