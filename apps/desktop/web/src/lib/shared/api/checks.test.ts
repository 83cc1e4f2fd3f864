import { describe, expect, it } from 'vitest';
import { ApiClient } from './client';
import { MALFORMED_REPLY_TEXT, ReplyShapeError } from './checks';
import { createEndpoints } from './endpoints';

/** The catalogue over a client whose local adapter answers every call with `reply`. */
function answering(reply: unknown) {
  const client = new ApiClient({ baseUrl: 'http://127.0.0.1:9' });
  client.setLocalAdapter({ request: async () => structuredClone(reply) });
  return createEndpoints(client);
}

const detail = {
  group: { id: 'g1', name: 'Night Owls', owner_id: 'u1', extra: { kept: true } },
  members: [{ user_id: 'u1', username: 'aki', role: 'owner' }],
  invites: []
};

describe('a reply of the asked shape', () => {
  it.each([
    ['group detail, extra fields kept', (a: ReturnType<typeof answering>) => a.groupsApi.detail('g1'), detail],
    ['an empty session list', (a: ReturnType<typeof answering>) => a.sessionsApi.list('g1'), []],
    ['a marker', (a: ReturnType<typeof answering>) => a.markersApi.create('s', { timestamp_ms: 5, marker_type: 'note', label: 'x' }), { id: 'm1', timestamp_ms: 5, marker_type: 'note', label: 'x', metadata: null }],
    ['a finished upload without a body', (a: ReturnType<typeof answering>) => a.videosApi.complete('s', 'v'), undefined],
    ['a delete, whatever it answers', (a: ReturnType<typeof answering>) => a.sessionsApi.remove('s'), undefined]
  ])('%s passes through unchanged', async (_what, call, reply) => {
    await expect(call(answering(reply))).resolves.toEqual(reply);
  });
});

describe('a reply of another shape', () => {
  it.each([
    ['a record where a list is asked', (a: ReturnType<typeof answering>) => a.sessionsApi.list('g1'), { sessions: [] }, 'GET /api/groups/g1/sessions', 'reply', 'a list', 'a record'],
    ['a member without a name', (a: ReturnType<typeof answering>) => a.groupsApi.detail('g1'), { ...detail, members: [{ user_id: 'u1', role: 'owner' }] }, 'GET /api/groups/g1', 'reply.members[0].username', 'text', 'undefined'],
    ['a numeric id', (a: ReturnType<typeof answering>) => a.pullsApi.update('s', 'p', { title: 'x' }), { id: 7 }, 'PATCH /api/sessions/s/pulls/p', 'reply.id', 'text', 'a number'],
    ['no reply at all', (a: ReturnType<typeof answering>) => a.documentsApi.read('d'), undefined, 'GET /api/documents/d', 'reply', 'a record', 'undefined'],
    ['a count that is not finite', (a: ReturnType<typeof answering>) => a.markersApi.list('s'), [{ id: 'm', timestamp_ms: Number.NaN, marker_type: 'n', label: '' }], 'GET /api/sessions/s/markers', 'reply[0].timestamp_ms', 'a number', 'NaN'],
    ['a query is left out of the call', (a: ReturnType<typeof answering>) => a.libraryApi.videos({ limit: 5 }), null, 'GET /api/library/videos', 'reply', 'a list', 'null']
  ])('%s is refused with a clear error', async (_what, call, reply, name, where, expected, got) => {
    const err = await call(answering(reply)).then(
      () => null,
      (e: unknown) => e
    );
    expect(err).toBeInstanceOf(ReplyShapeError);
    const shape = err as ReplyShapeError;
    expect([shape.call, shape.where]).toEqual([name, where]);
    expect(shape.message).toBe(`${MALFORMED_REPLY_TEXT} (${name}: ${where} should be ${expected}, not ${got})`);
  });

  it('goes the same way over the network', async () => {
    const fetch = async () => new Response(JSON.stringify({ id: 'u1' }), { status: 200 });
    const api = createEndpoints(new ApiClient({ baseUrl: 'http://127.0.0.1:9', fetch }));
    await expect(api.authApi.me()).rejects.toThrow(`${MALFORMED_REPLY_TEXT} (GET /api/auth/me: reply.username should be text, not undefined)`);
  });
});
