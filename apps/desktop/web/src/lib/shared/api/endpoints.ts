/**
 * The web-service calls, grouped by resource. Each operation builds one path (and the body or query
 * where the catalogue owns it) and sends it through the client; nothing else happens here.
 * Identifiers are percent-encoded one path segment each, so an id can never reach another path.
 */
import { api } from './instance';
import type { ApiClient } from './client';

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

export function createEndpoints(client: ApiClient) {
  const c = client;
  return {
    zonesApi: {
      list: (gameKey?: string | null) => c.get(`/api/zones${queryString({ game_key: gameKey })}`)
    },
    encountersApi: {
      list: (gameKey?: string | null, tierKey?: string | null) =>
        c.get(`/api/encounters${queryString({ game_key: gameKey, tier_key: tierKey })}`),
      get: (key: Id) => c.get(p`/api/encounters/${key}`)
    },
    groupsApi: {
      detail: (gid: Id) => c.get(p`/api/groups/${gid}`),
      update: (gid: Id, changes: unknown) => c.patch(p`/api/groups/${gid}`, changes),
      summary: (gid: Id) => c.get(p`/api/groups/${gid}/summary`),
      storage: (gid: Id) => c.get(p`/api/groups/${gid}/storage`),
      disband: (gid: Id) => c.delete(p`/api/groups/${gid}`),
      transferOwnership: (gid: Id, userId: Id) => c.post(p`/api/groups/${gid}/ownership`, { user_id: userId })
    },
    membersApi: {
      update: (gid: Id, userId: Id, changes: unknown) => c.patch(p`/api/groups/${gid}/members/${userId}`, changes),
      remove: (gid: Id, userId: Id) => c.delete(p`/api/groups/${gid}/members/${userId}`),
      leave: (gid: Id) => c.delete(p`/api/groups/${gid}/members/me`)
    },
    invitesApi: {
      list: (gid: Id) => c.get(p`/api/groups/${gid}/invites`),
      create: (gid: Id, invite: unknown) => c.post(p`/api/groups/${gid}/invites`, invite),
      remove: (gid: Id, inviteId: Id) => c.delete(p`/api/groups/${gid}/invites/${inviteId}`),
      accept: (inviteId: Id) => c.post(p`/api/groups/invites/${inviteId}/accept`, {}),
      decline: (inviteId: Id) => c.post(p`/api/groups/invites/${inviteId}/decline`, {}),
      mine: () => c.get('/api/groups/invites/mine')
    },
    joinCodesApi: {
      preview: (code: Id) => c.get(p`/api/invites/${code}`),
      redeem: (code: Id) => c.post(p`/api/invites/${code}/redeem`, {}),
      list: (gid: Id) => c.get(p`/api/groups/${gid}/join-codes`),
      create: (gid: Id, options?: unknown) => c.post(p`/api/groups/${gid}/join-codes`, options ?? {}),
      revoke: (gid: Id, codeId: Id) => c.delete(p`/api/groups/${gid}/join-codes/${codeId}`)
    },
    presenceApi: {
      list: (gid: Id) => c.get(p`/api/groups/${gid}/presence`),
      beat: (gid: Id, sid?: Id | null) => c.post(p`/api/groups/${gid}/presence`, { session_id: sid ?? null }),
      stop: (gid: Id) => c.delete(p`/api/groups/${gid}/presence`)
    },
    availabilityApi: {
      sheet: (gid: Id, range: { from?: string | null; to?: string | null } = {}) =>
        c.get(p`/api/groups/${gid}/availability` + queryString({ from: range.from, to: range.to })),
      savePattern: (gid: Id, pattern: unknown) => c.put(p`/api/groups/${gid}/availability/me`, { pattern }),
      addException: (gid: Id, exception: unknown) => c.post(p`/api/groups/${gid}/availability/me/exceptions`, exception),
      removeException: (gid: Id, exceptionId: Id) =>
        c.delete(p`/api/groups/${gid}/availability/me/exceptions/${exceptionId}`)
    },
    documentsApi: {
      list: (gid: Id) => c.get(p`/api/groups/${gid}/documents`),
      create: (gid: Id, doc: unknown) => c.post(p`/api/groups/${gid}/documents`, doc),
      read: (did: Id) => c.get(p`/api/documents/${did}`),
      save: (did: Id, doc: unknown) => c.put(p`/api/documents/${did}`, doc),
      remove: (did: Id) => c.delete(p`/api/documents/${did}`),
      revisions: (did: Id) => c.get(p`/api/documents/${did}/revisions`),
      revision: (did: Id, rev: Id) => c.get(p`/api/documents/${did}/revisions/${rev}`),
      restore: (did: Id, rev: Id) => c.post(p`/api/documents/${did}/revisions/${rev}/restore`, {}),
      uploadImage: (did: Id, image: Blob, fileName = 'image.png') => {
        const form = new FormData();
        form.append('file', image, fileName);
        return c.sendRaw('POST', p`/api/documents/${did}/images`, form);
      },
      removeImage: (did: Id, imageId: Id) => c.delete(p`/api/documents/${did}/images/${imageId}`),
      forSession: (sid: Id) => c.get(p`/api/sessions/${sid}/documents`)
    },
    sessionsApi: {
      list: (gid: Id) => c.get(p`/api/groups/${gid}/sessions`),
      create: (gid: Id, session: unknown) => c.post(p`/api/groups/${gid}/sessions`, session),
      update: (sid: Id, changes: unknown) => c.patch(p`/api/sessions/${sid}`, changes)
    },
    pullsApi: {
      list: (sid: Id) => c.get(p`/api/sessions/${sid}/pulls`),
      create: (sid: Id, pull: unknown) => c.post(p`/api/sessions/${sid}/pulls`, pull),
      update: (sid: Id, pid: Id, changes: unknown) => c.patch(p`/api/sessions/${sid}/pulls/${pid}`, changes),
      remove: (sid: Id, pid: Id) => c.delete(p`/api/sessions/${sid}/pulls/${pid}`),
      save: (sid: Id, ranges: unknown) => c.put(p`/api/sessions/${sid}/pulls`, ranges),
      commitPreview: (sid: Id) => c.get(p`/api/sessions/${sid}/pulls/commit`),
      commit: (sid: Id, keepWhole: boolean) => c.post(p`/api/sessions/${sid}/pulls/commit`, { keep_whole: keepWhole }),
      positions: (sid: Id, pid: Id, filter?: QueryRecord | null) =>
        c.get(p`/api/sessions/${sid}/pulls/${pid}/positions` + queryString(filter)),
      mechanicEvents: (sid: Id, pid: Id) => c.get(p`/api/sessions/${sid}/pulls/${pid}/mechanic-events`),
      liveStart: (sid: Id, call: unknown) => c.post(p`/api/sessions/${sid}/pulls/live/start`, call),
      liveEnd: (sid: Id, call: unknown) => c.post(p`/api/sessions/${sid}/pulls/live/end`, call)
    },
    markersApi: {
      list: (sid: Id) => c.get(p`/api/sessions/${sid}/markers`),
      create: (sid: Id, marker: unknown) => c.post(p`/api/sessions/${sid}/markers`, marker),
      remove: (sid: Id, mid: Id) => c.delete(p`/api/sessions/${sid}/markers/${mid}`),
      live: (sid: Id, mark: unknown) => c.post(p`/api/sessions/${sid}/markers/live`, mark)
    },
    commentsApi: {
      list: (sid: Id) => c.get(p`/api/sessions/${sid}/comments`),
      create: (sid: Id, comment: unknown) => c.post(p`/api/sessions/${sid}/comments`, comment),
      update: (sid: Id, cid: Id, changes: unknown) => c.patch(p`/api/sessions/${sid}/comments/${cid}`, changes),
      remove: (sid: Id, cid: Id) => c.delete(p`/api/sessions/${sid}/comments/${cid}`)
    },
    actImportsApi: {
      list: (sid: Id) => c.get(p`/api/sessions/${sid}/act-imports`),
      fightImports: (sid: Id) => c.get(p`/api/sessions/${sid}/fight-imports`),
      initiate: (sid: Id, imp: unknown) => c.post(p`/api/sessions/${sid}/act-imports/initiate`, imp),
      stream: (sid: Id, iid: Id, lines: unknown) => c.post(p`/api/sessions/${sid}/act-imports/${iid}/stream`, lines),
      uploadFights: (sid: Id, iid: Id, fights: unknown) => c.post(p`/api/sessions/${sid}/act-imports/${iid}/fights`, { fights }),
      uploadMarkers: (sid: Id, iid: Id, markers: unknown, replace = false) =>
        c.post(p`/api/sessions/${sid}/act-imports/${iid}/markers`, { markers, replace_existing: replace }),
      uploadSyncPoints: (sid: Id, iid: Id, points: unknown, replace = false) =>
        c.post(p`/api/sessions/${sid}/act-imports/${iid}/sync-points`, { sync_points: points, replace_existing: replace }),
      complete: (sid: Id, iid: Id, encounterCount: number) =>
        c.post(p`/api/sessions/${sid}/act-imports/${iid}/complete`, { encounter_count: encounterCount }),
      uploadPositions: (sid: Id, iid: Id, samples: unknown) => c.post(p`/api/sessions/${sid}/act-imports/${iid}/positions`, samples),
      uploadMechanicEvents: (sid: Id, iid: Id, events: unknown) =>
        c.post(p`/api/sessions/${sid}/act-imports/${iid}/mechanic-events`, events)
    },
    videosApi: {
      appendPart: (
        sid: Id,
        vid: Id,
        offset: number,
        bytes: ArrayBuffer | ArrayBufferView | Blob,
        extra: Iterable<[string, string | number]> | Record<string, string | number> = []
      ) => {
        const q = new URLSearchParams();
        q.append('offset', String(offset));
        const pairs = Symbol.iterator in Object(extra) ? (extra as Iterable<[string, string | number]>) : Object.entries(extra);
        for (const [k, v] of pairs) q.append(k, String(v));
        return c.postBytes(p`/api/sessions/${sid}/videos/${vid}/parts` + `?${q.toString()}`, bytes);
      },
      list: (sid: Id, opts: { includeWindows?: boolean } = {}) =>
        c.get(p`/api/sessions/${sid}/videos` + (opts.includeWindows === true ? '?include=windows' : '')),
      status: (sid: Id, vid: Id) => c.get(p`/api/sessions/${sid}/videos/${vid}/status`),
      setSyncOffset: (sid: Id, vid: Id, ms: number) => c.patch(p`/api/sessions/${sid}/videos/${vid}`, { sync_offset_ms: ms }),
      /** The presence of a key decides the move: `split`, else `sessionId`, else `fightId`. */
      movePov: (sid: Id, vid: Id, target: { split?: unknown; sessionId?: Id | null; fightId?: Id | null }) => {
        const body =
          'split' in target ? { split: true } : 'sessionId' in target ? { session_id: target.sessionId } : { fight_id: target.fightId };
        return c.patch(p`/api/sessions/${sid}/videos/${vid}`, body);
      }
    },
    libraryApi: {
      videos: (filter?: QueryRecord | null) => c.get(`/api/library/videos${queryString(filter)}`),
      pulls: (filter?: QueryRecord | null) => c.get(`/api/library/pulls${queryString(filter)}`),
      pullTotals: (filter?: QueryRecord | null) => {
        const { limit: _limit, ...rest } = filter ?? {};
        return c.get(`/api/library/pulls/totals${queryString(rest)}`);
      },
      parses: (filter?: QueryRecord | null) => c.get(`/api/library/parses${queryString(filter)}`),
      timeline: (date?: string | null, gid?: Id | null) => c.get(`/api/library/timeline${queryString({ date, group_id: gid })}`)
    },
    fflogsApi: {
      fightSummary: (reportId: Id, fightIndex: Id) =>
        c.get(p`/api/integrations/fflogs/reports/${reportId}/fights/${fightIndex}/summary`)
    },
    notificationsApi: {
      list: (opts: { unreadOnly?: boolean; limit?: number | null } = {}) =>
        c.get(`/api/notifications${queryString({ unread_only: opts.unreadOnly === true ? 'true' : null, limit: opts.limit })}`),
      markRead: (id: Id) => c.post(p`/api/notifications/${id}/read`),
      markAllRead: () => c.post('/api/notifications/read-all')
    },
    usersApi: {
      updateProfile: (changes: unknown) => c.patch('/api/users/me', changes),
      setTimezone: (zone: string) => c.patch('/api/users/me', { timezone: zone }),
      uploadAvatar: (file: Blob) => {
        const form = new FormData();
        form.append('file', file);
        return c.sendRaw('POST', '/api/users/me/avatar', form);
      },
      removeAvatar: () => c.delete('/api/users/me/avatar'),
      changeEmail: (change: unknown) => c.post('/api/users/me/email', change),
      changePassword: (change: unknown) => c.post('/api/users/me/password', change),
      lookup: (username: string) => c.get(`/api/users/lookup${queryString({ username })}`),
      deleteAccount: (confirmation: unknown) => c.delete('/api/users/me', confirmation)
    },
    passwordResetApi: {
      request: (email: string) => c.post('/api/auth/forgot-password', { email }),
      reset: (token: string, newPassword: string) => c.post('/api/auth/reset-password', { token, new_password: newPassword })
    }
  };
}

export type EndpointCatalogue = ReturnType<typeof createEndpoints>;

/** The catalogue over the interface's one client. */
export const endpoints: EndpointCatalogue = createEndpoints(api);
export const EndpointCatalogue = endpoints;
export const {
  zonesApi,
  encountersApi,
  groupsApi,
  membersApi,
  invitesApi,
  joinCodesApi,
  presenceApi,
  availabilityApi,
  documentsApi,
  sessionsApi,
  pullsApi,
  markersApi,
  commentsApi,
  actImportsApi,
  videosApi,
  libraryApi,
  fflogsApi,
  notificationsApi,
  usersApi,
  passwordResetApi
} = endpoints;
