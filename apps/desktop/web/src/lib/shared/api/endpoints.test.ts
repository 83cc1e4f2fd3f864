import { describe, expect, it } from 'vitest';
import { ApiClient } from './client';
import { createEndpoints, queryString } from './endpoints';
import { ReplyShapeError } from './checks';

describe('queryString', () => {
  it.each([
    [{}, ''],
    [{ a: null, b: undefined, c: '' }, ''],
    [{ b: 2, a: 1 }, '?b=2&a=1'],
    [{ zero: 0, no: false }, '?zero=0&no=false'],
    [{ 'k y': 'a b&c=d', e: 'é/?' }, '?k%20y=a%20b%26c%3Dd&e=%C3%A9%2F%3F'],
    [null, '']
  ])('%j → %s', (record, text) => {
    expect(queryString(record as never)).toBe(text);
  });
});

/** The catalogue over a client whose local adapter records what would be sent. */
function recording() {
  const sent: [string, string, unknown][] = [];
  const client = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
  client.setLocalAdapter({ request: async (m, p, b) => (sent.push([m, p, b]), null) });
  // Only what is sent matters here: a null reply that fails a call's check is let go.
  const api = createEndpoints(client);
  const quiet = <T extends object>(family: T): T =>
    new Proxy(family, {
      get: (f, name) => {
        const call = Reflect.get(f, name) as (...a: unknown[]) => Promise<unknown>;
        return (...a: unknown[]) => call(...a).catch((e) => {
          if (!(e instanceof ReplyShapeError)) throw e;
        });
      }
    });
  return { api: Object.fromEntries(Object.entries(api).map(([k, f]) => [k, quiet(f)])) as typeof api, sent };
}

describe('catalogue', () => {
  type Api = ReturnType<typeof createEndpoints>;
  const cases: [string, (a: Api) => Promise<unknown>, string, string, unknown][] = [
    ['zones without a game key', (a) => a.zonesApi.list(), 'GET', '/api/zones', undefined],
    ['notifications unread false, limit 20', (a) => a.notificationsApi.list({ unreadOnly: false, limit: 20 }), 'GET', '/api/notifications?limit=20', undefined],
    ['notifications unread only', (a) => a.notificationsApi.list({ unreadOnly: true }), 'GET', '/api/notifications?unread_only=true', undefined],
    ['pull totals drop the limit', (a) => a.libraryApi.pullTotals({ limit: 200, group_id: 'g1' }), 'GET', '/api/library/pulls/totals?group_id=g1', undefined],
    ['user lookup encodes the name', (a) => a.usersApi.lookup('Kai & Mo'), 'GET', '/api/users/lookup?username=Kai%20%26%20Mo', undefined],
    ['movePov with split false still splits', (a) => a.videosApi.movePov('s', 'v', { split: false }), 'PATCH', '/api/sessions/s/videos/v', { split: true }],
    ['movePov to a session', (a) => a.videosApi.movePov('s', 'v', { sessionId: 's2' }), 'PATCH', '/api/sessions/s/videos/v', { session_id: 's2' }],
    ['movePov to a fight', (a) => a.videosApi.movePov('s', 'v', { fightId: 7 }), 'PATCH', '/api/sessions/s/videos/v', { fight_id: 7 }],
    ['uploadMarkers defaults replace to false', (a) => a.actImportsApi.uploadMarkers('s', 'i', [1]), 'POST', '/api/sessions/s/act-imports/i/markers', { markers: [1], replace_existing: false }],
    ['uploadSyncPoints with replace', (a) => a.actImportsApi.uploadSyncPoints('s', 'i', [2], true), 'POST', '/api/sessions/s/act-imports/i/sync-points', { sync_points: [2], replace_existing: true }],
    ['videos with windows', (a) => a.videosApi.list('s', { includeWindows: true }), 'GET', '/api/sessions/s/videos?include=windows', undefined],
    ['videos without windows', (a) => a.videosApi.list('s'), 'GET', '/api/sessions/s/videos', undefined],
    ['presence beat without a session', (a) => a.presenceApi.beat('g'), 'POST', '/api/groups/g/presence', { session_id: null }],
    ['join code create without options', (a) => a.joinCodesApi.create('g'), 'POST', '/api/groups/g/join-codes', {}],
    ['availability sheet', (a) => a.availabilityApi.sheet('g', { from: '2026-12-01', to: '' }), 'GET', '/api/groups/g/availability?from=2026-12-01', undefined],
    ['timeline', (a) => a.libraryApi.timeline('2026-12-15', 'g1'), 'GET', '/api/library/timeline?date=2026-12-15&group_id=g1', undefined],
    ['leave a group', (a) => a.membersApi.leave('g'), 'DELETE', '/api/groups/g/members/me', undefined],
    ['mark all read', (a) => a.notificationsApi.markAllRead(), 'POST', '/api/notifications/read-all', undefined],
    ['delete account sends its body', (a) => a.usersApi.deleteAccount({ current_password: 'pw' }), 'DELETE', '/api/users/me', { current_password: 'pw' }],
    ['password reset', (a) => a.passwordResetApi.reset('tok', 'new'), 'POST', '/api/auth/reset-password', { token: 'tok', new_password: 'new' }],
    ['encounters', (a) => a.encountersApi.list('ffxiv', null), 'GET', '/api/encounters?game_key=ffxiv', undefined],
    ['commit keeping whole', (a) => a.pullsApi.commit('s', true), 'POST', '/api/sessions/s/pulls/commit', { keep_whole: true }],
    ['transfer ownership', (a) => a.groupsApi.transferOwnership('g', 'u'), 'POST', '/api/groups/g/ownership', { user_id: 'u' }],
    ['fflogs summary', (a) => a.fflogsApi.fightSummary('AbC', 3), 'GET', '/api/integrations/fflogs/reports/AbC/fights/3/summary', undefined]
  ];

  it.each(cases)('%s', async (_what, call, method, path, body) => {
    const { api, sent } = recording();
    await call(api);
    expect(sent).toEqual([[method, path, body]]);
  });

  it('appendPart sends offset first, then the extra pairs in order, with the bytes', async () => {
    const { api, sent } = recording();
    const bytes = new Uint8Array(4);
    await api.videosApi.appendPart('s', 'v', 1_048_576, bytes, [['mono_ms', 12]]);
    await api.videosApi.appendPart('s', 'v', 0, bytes, { final: 'true', note: 'a b' });
    expect(sent).toEqual([
      ['POST', '/api/sessions/s/videos/v/parts?offset=1048576&mono_ms=12', bytes],
      ['POST', '/api/sessions/s/videos/v/parts?offset=0&final=true&note=a+b', bytes]
    ]);
  });

  it('an identifier is one path segment, whatever it holds', async () => {
    const { api, sent } = recording();
    await api.sessionsApi.update('../../users/me', { title: 'x' });
    await api.documentsApi.revision('d?x=1', 'a/b#c');
    await api.pullsApi.positions('s 1', 'p%2F', { limit: 5 });
    await api.groupsApi.detail('..');
    await api.commentsApi.remove('.', 'c');
    expect(sent.map((s) => s[1])).toEqual([
      '/api/sessions/..%2F..%2Fusers%2Fme',
      '/api/documents/d%3Fx%3D1/revisions/a%2Fb%23c',
      '/api/sessions/s%201/pulls/p%252F/positions?limit=5',
      '/api/groups/%252E%252E',
      '/api/sessions/%252E/comments/c'
    ]);
    // And what actually goes over the wire keeps them.
    expect(new URL('http://h' + sent[3][1]).pathname).toBe('/api/groups/%252E%252E');
  });

  it('image upload is a form with one file field, sent raw', async () => {
    const { api, sent } = recording();
    await api.documentsApi.uploadImage('d', new Blob(['png']));
    const [method, path, body] = sent[0];
    expect([method, path]).toEqual(['POST', '/api/documents/d/images']);
    expect(body).toBeInstanceOf(FormData);
    const file = (body as FormData).get('file') as File;
    expect(file.name).toBe('image.png');
    expect([...(body as FormData).keys()]).toEqual(['file']);
  });
});

describe('reply checks of the uploads, the sign-in and the archive', () => {
  type Api = ReturnType<typeof createEndpoints>;
  const answering = (reply: unknown) => {
    const client = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
    client.setLocalAdapter({ request: async () => reply });
    return createEndpoints(client);
  };
  const upload = { member_user_id: 'u', filename: 'a.mp4', file_size: 3, fight_id: null, captured_at: null, duration_ms: null, zone_id: null, zone_name: null, segment_status: null, segment_index: null };
  const stream = { member_user_id: 'u', filename: 'a.mp4', file_size: 0 as const, captured_at: '2026-12-15T20:00:00.000Z', origin: 'stream' as const };
  // [what, the call, the reply, where a bad reply goes wrong, or null when it passes]
  const cases: [string, (a: Api) => Promise<unknown>, unknown, string | null][] = [
    ['an upload start with its address', (a) => a.videosApi.initiate('s', upload), { video_id: 'v', upload_url: '/storage/v' }, null],
    ['an upload start without an address', (a) => a.videosApi.initiate('s', upload), { video_id: 'v' }, 'reply.upload_url'],
    ['an upload start with a numbered POV', (a) => a.videosApi.initiate('s', upload), { video_id: 7, upload_url: '/storage/v' }, 'reply.video_id'],
    ['a stream start', (a) => a.videosApi.initiateStream('s', stream), { video_id: 'v', session_id: null, take_of: 'v0' }, null],
    ['a stream start in a session named by a number', (a) => a.videosApi.initiateStream('s', stream), { video_id: 'v', session_id: 9 }, 'reply.session_id'],
    ['a finished POV without a reply', (a) => a.videosApi.complete('s', 'v'), undefined, null],
    ['a sign-in', (a) => a.authApi.login({ email: 'e', password: 'p' }), { user: { id: 'u', username: 'kai' }, tokens: { token: 't' } }, null],
    ['a sign-in without its user', (a) => a.authApi.login({ email: 'e', password: 'p' }), { tokens: { token: 't' } }, 'reply.user'],
    ['a renewal whose refresh token is a number', (a) => a.authApi.refresh('r'), { token: 't', refresh_token: 5 }, 'reply.refresh_token'],
    ['the timeline', (a) => a.libraryApi.timeline('2026-12-15'), [{ kind: 'pull', at: 'x', session_id: 's', group_id: 'g', ref_id: 'p' }], null],
    ['the timeline as a record', (a) => a.libraryApi.timeline('2026-12-15'), { items: [] }, 'reply'],
    ['the history without a session', (a) => a.libraryApi.pulls(), [{ id: 'p', group_id: 'g' }], 'reply[0].session_id'],
    ['a storage report', (a) => a.groupsApi.storage('g'), { scheduled: [{ session_id: 's' }], zone: 'hard' }, null],
    ['positions without a place', (a) => a.pullsApi.positions('s', 'p'), [{ actor_id: 'a', fight_offset_ms: 0, x: 1 }], 'reply[0].y']
  ];
  it.each(cases)('%s', async (_what, call, reply, where) => {
    const got = call(answering(reply));
    if (where === null) await expect(got).resolves.toEqual(reply);
    else await expect(got).rejects.toMatchObject({ name: 'ReplyShapeError', where });
  });

  it('a relayed part goes to its own address with the offset first, and its reply is checked', async () => {
    const client = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
    const api = createEndpoints(client);
    const urls: string[] = [];
    const part = (text: string) => api.videosApi.relayPart('s 1', 'v', 4096, [['mono_ms', 12]], async (url) => (urls.push(url), { status: 200, statusText: 'OK', text }));
    await expect(part('{"size":8192,"session_id":"s2"}')).resolves.toEqual({ size: 8192, session_id: 's2' });
    await expect(part('{"size":8192,"session_id":["s2"]}')).rejects.toMatchObject({ name: 'ReplyShapeError', where: 'reply.session_id' });
    expect(urls[0]).toBe('http://127.0.0.1:9/api/sessions/s%201/videos/v/parts?offset=4096&mono_ms=12');
  });
});
