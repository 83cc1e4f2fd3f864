import { describe, expect, it } from 'vitest';
import type { RouteContext } from './clock';
import { is_zone_name_shape } from './core_routes';
import { seed_database } from './database';
import { LocalModeError } from './errors';
import { route } from './router';
import { parse_path } from './routing';
import { local_mode_tokens } from '$lib/shared/api/local-tokens';

const T = Date.parse('2026-03-14T19:30:00.000Z');
const ctx: RouteContext = { now: () => T, newId: (prefix) => `${prefix}-fixed` };

function refusal(fn: () => unknown): { status: number; message: string; body: unknown } {
  try {
    fn();
  } catch (err) {
    expect(err).toBeInstanceOf(LocalModeError);
    const e = err as LocalModeError;
    expect(e.body).toEqual({ error: 'local_mode', message: e.message, status: e.status });
    return { status: e.status, message: e.message, body: e.body };
  }
  throw new Error('expected a refusal');
}

describe('route: answers', () => {
  it('answers the auth routes from the local user without changing the database', () => {
    const db = seed_database(T);
    expect(route(db, 'GET', '/api/auth/me', undefined, ctx)).toEqual({ value: db.user, mutated: false });
    expect(route(db, 'post', '/api/auth/login', { email: 'x', password: 'y' }, ctx)).toEqual({
      value: { user: db.user, tokens: local_mode_tokens() },
      mutated: false
    });
    expect(route(db, 'POST', '/api/auth/refresh', { refresh_token: 'z' }, ctx)).toEqual({ value: local_mode_tokens(), mutated: false });
  });

  it('echoes a registration in the reply only; the stored user stays', () => {
    const db = seed_database(T);
    const reply = route(db, 'POST', '/api/auth/register', { email: '  new@example.org ', username: '   ', password: 'p' }, ctx);
    expect(reply.mutated).toBe(false);
    expect(reply.value).toMatchObject({ user: { email: 'new@example.org', username: 'Local Player' }, tokens: local_mode_tokens() });
    expect(route(db, 'GET', '/api/auth/me', undefined, ctx).value).toMatchObject({ email: db.user.email, username: 'Local Player' });
    expect(db.user.email).not.toBe('new@example.org');
  });

  it('filters and orders the encounter catalogue by its query', () => {
    const db = seed_database(T);
    const keys = (path: string) => (route(db, 'GET', path, undefined, ctx).value as { key: string }[]).map((e) => e.key);
    expect(keys('/api/encounters')).toEqual(['fru', 'm5s', 'm6s', 'm7s', 'm8s', 'm9s', 'm10s', 'm11s', 'm12s']);
    expect(keys('/api/encounters?game_key=ffxiv&tier_key=aac_savage_s2')).toEqual(['m9s', 'm10s', 'm11s', 'm12s']);
    expect(keys('/api/encounters?game_key=&tier_key=ultimate')).toEqual(['fru']);
    expect(keys('/api/encounters?game_key=generic')).toEqual([]);
    expect(route(db, 'GET', '/api/encounters/m6s', undefined, ctx)).toEqual({
      value: { encounter: db.encounters[1], abilities: [] },
      mutated: false
    });
  });
});

describe('route: PATCH users/me', () => {
  it.each([
    ['a new name, trimmed', { username: '  Aria  ' }, { username: 'Aria', timezone: null }],
    ['a zone', { timezone: 'Europe/Lisbon' }, { username: 'Local Player', timezone: 'Europe/Lisbon' }],
    ['a zone without a slash', { timezone: 'Europe' }, { username: 'Local Player', timezone: 'Europe' }],
    ['a three-piece zone', { timezone: 'America/Argentina/Buenos_Aires' }, { timezone: 'America/Argentina/Buenos_Aires' }],
    ['other keys only', { avatar_url: 'x', email: 'e@x' }, { username: 'Local Player', timezone: null, avatar_url: null }],
    ['no body', undefined, { username: 'Local Player' }]
  ])('stores %s', (_name, body, expected) => {
    const db = seed_database(T);
    const reply = route(db, 'PATCH', '/api/users/me', body, ctx);
    expect(reply.mutated).toBe(true);
    expect(reply.value).toMatchObject(expected);
    expect(db.user).toMatchObject(expected);
  });

  it.each([['an empty text', ''], ['blanks', '   '], ['null', null]])('clears the zone for %s', (_name, timezone) => {
    const db = seed_database(T);
    db.user.timezone = 'Asia/Tokyo';
    expect(route(db, 'PATCH', '/api/users/me', { timezone }, ctx).value).toMatchObject({ timezone: null });
  });

  it.each([
    [{ username: '   ' }, 'Display name cannot be empty'],
    [{ username: '', timezone: 'Europe/Paris' }, 'Display name cannot be empty'],
    [{ timezone: 'Not a zone!' }, 'That does not look like a timezone name — send something like Europe/Lisbon'],
    [{ username: 'Kept out', timezone: 'a/b/c/d' }, 'That does not look like a timezone name — send something like Europe/Lisbon'],
    [{ timezone: 5 }, 'That does not look like a timezone name — send something like Europe/Lisbon']
  ])('refuses %j with 400 and changes nothing', (body, message) => {
    const db = seed_database(T);
    const before = structuredClone(db.user);
    expect(refusal(() => route(db, 'PATCH', '/api/users/me', body, ctx))).toMatchObject({ status: 400, message });
    expect(db.user).toEqual(before);
  });

  it.each([
    ['UTC', true], ['Etc/GMT+5', true], ['Europe', true], ['America/Indiana/Knox', true], ['a/b.c/d-e', true],
    ['', false], ['/Lisbon', false], ['Europe/', false], ['Europe//Lisbon', false], ['Eu.rope/Lisbon', false],
    ['a/b/c/d', false], ['Europe/Lis bon', false], ['Éurope/Lisbon', false], ['A'.repeat(64), true], ['A'.repeat(65), false]
  ])('zone shape of %j is %s', (text, ok) => {
    expect(is_zone_name_shape(text)).toBe(ok);
  });
});

describe('route: refusals', () => {
  const NI = 'Local endpoint not implemented: ';
  it.each([
    ['GET', '/api/auth/sessions', 404, 'Auth endpoint not implemented locally.'],
    ['POST', '/api/auth/forgot-password', 404, 'Auth endpoint not implemented locally.'],
    ['POST', '/api/auth/me', 404, 'Auth endpoint not implemented locally.'],
    ['GET', '/api/auth/me/extra', 404, 'Auth endpoint not implemented locally.'],
    ['GET', '/api/users/me', 404, 'User endpoint not implemented locally.'],
    ['POST', '/api/users/me/password', 404, 'User endpoint not implemented locally.'],
    ['DELETE', '/api/users/me', 404, 'User endpoint not implemented locally.'],
    ['GET', '/api/users/lookup?username=x', 404, 'User endpoint not implemented locally.'],
    ['POST', '/api/encounters', 405, 'Encounter endpoint is read-only locally.'],
    ['DELETE', '/api/encounters/does/not/exist', 405, 'Encounter endpoint is read-only locally.'],
    ['GET', '/api/encounters/p9s', 404, 'Encounter not found.'],
    ['GET', '/api/integrations/fflogs/report/abc', 400, 'FFLogs summaries require the Lorvek server.'],
    ['POST', '/api/integrations/fflogs', 400, 'FFLogs summaries require the Lorvek server.'],
    ['GET', '/api/integrations/other', 404, `${NI}GET /api/integrations/other`],
    ['GET', '/api/notifications?limit=20', 404, `${NI}GET /api/notifications`],
    ['get', '/api/zones', 404, `${NI}GET /api/zones`],
    ['GET', '/api', 404, `${NI}GET /api`],
    ['GET', '/api/constructor', 404, `${NI}GET /api/constructor`],
    ['GET', '/api/__proto__/x', 404, `${NI}GET /api/__proto__/x`],
    ['DELETE', '/api/sessions/%E0%A4%A', 404, `${NI}DELETE /api/sessions/%E0%A4%A`],
    ['GET', '/api/groups/x%ZZ?y=1', 404, `${NI}GET /api/groups/x%ZZ`]
  ])('%s %s → %d %s', (method, path, status, message) => {
    const db = seed_database(T);
    const before = JSON.stringify(db);
    expect(refusal(() => route(db, method, path, { any: 1 }, ctx))).toMatchObject({ status, message });
    expect(JSON.stringify(db)).toBe(before);
  });
});

describe('parse_path', () => {
  it.each([
    ['/api/groups/local-static/sessions', ['groups', 'local-static', 'sessions'], ''],
    ['/api/sessions/a%2Fb/pulls', ['sessions', 'a/b', 'pulls'], ''],
    ['/api//sessions//x/', ['sessions', 'x'], ''],
    ['/api/documents/../groups', ['documents', '..', 'groups'], ''],
    ['/api/library/videos?group_id=g%201&limit=5', ['library', 'videos'], 'group_id=g+1&limit=5'],
    ['/api/encounters#frag', ['encounters'], '']
  ])('takes %s apart', (path, segments, query) => {
    const parsed = parse_path(path);
    expect(parsed.segments).toEqual(segments);
    expect(parsed.query.toString()).toBe(query);
  });
});

