import { afterEach, describe, expect, it } from 'vitest';
import { make_id, round_half_up, instant_ms } from './clock';
import { encounter_order, normalize_database, seed_database, UnreadableDatabaseError } from './database';

const T = Date.parse('2026-03-14T19:30:00.000Z');
const originalTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = originalTz;
});

describe('seed_database', () => {
  it('holds the local user, both games, the catalogue, one group with its owner and one session', () => {
    const db = seed_database(T);
    const at = '2026-03-14T19:30:00.000Z';
    expect(db.version).toBe(1);
    expect(db.user).toMatchObject({ id: 'local-user', username: 'Local Player', avatar_url: null, timezone: null, created_at: at });
    expect(db.user.email).toMatch(/^[^@\s]+@[^@\s]+\.invalid$/);
    expect(db.games.map((g) => g.key)).toEqual(['ffxiv', 'generic']);
    expect(db.games[1].vocabulary.segment).toBe('attempt');
    expect(db.encounters.map((e) => e.key)).toEqual(['m5s', 'm6s', 'm7s', 'm8s', 'm9s', 'm10s', 'm11s', 'm12s', 'fru']);
    expect([...db.encounters].sort(encounter_order)[0].key).toBe('fru');
    expect(db.encounters.find((e) => e.key === 'm7s')?.phase_definitions[2]).toEqual({ key: 'p3', name: 'P3 Adds', ends_at_hp_pct: 0 });
    expect(db.groups).toHaveLength(1);
    expect(db.groups[0]).toMatchObject({
      id: 'local-static', owner_id: 'local-user', game_key: 'ffxiv', name: 'Local Static',
      active_encounter_key: 'm5s', active_tier_key: 'aac_savage_s1', storage_limit_bytes: 1_000_000_000_000,
      role: 'owner', member_count: 1, auto_delete_after_days: null
    });
    expect(db.members['local-static']).toEqual([
      { user_id: 'local-user', character_name: 'Local Player', username: 'Local Player', email: db.user.email, role: 'owner', joined_at: at }
    ]);
    expect(db.invites['local-static']).toEqual([]);
    expect(db.sessions[0]).toMatchObject({
      title: 'Today Raid Night', group_id: 'local-static', scheduled_for: at, sync_state: 'none',
      started_at: null, ended_at: null, started_at_source: 'derived', ended_at_source: 'derived'
    });
    expect(db.sessions[0]).not.toHaveProperty('pov_retention');
    expect(db.pulls).toEqual([]);
  });

  it.each([
    // One minute past local midnight while UTC is still on the previous day.
    ['Pacific/Auckland', '2026-03-14T11:01:00.000Z', 'local-session-20260315'],
    ['America/Los_Angeles', '2026-03-15T06:30:00.000Z', 'local-session-20260314'],
    ['UTC', '2026-03-14T23:59:59.999Z', 'local-session-20260314']
  ])('names the seed session by the local date in %s', (tz, instant, id) => {
    process.env.TZ = tz;
    expect(seed_database(Date.parse(instant)).sessions[0].id).toBe(id);
  });
});

describe('normalize_database', () => {
  const REPAIR = Date.parse('2026-04-01T00:00:00.000Z');
  const stored = (change: (db: Record<string, unknown>) => void) => {
    const db = JSON.parse(JSON.stringify(seed_database(T))) as Record<string, unknown>;
    change(db);
    return db;
  };

  it('fills missing maps and lists, keeping what is stored', () => {
    const db = normalize_database(
      stored((db) => {
        delete db.members;
        delete db.pulls;
        delete db.mechanicEvents;
        db.availability = null;
      }),
      REPAIR
    );
    expect(db.members).toEqual({});
    expect(db.availability).toEqual({});
    expect(db.pulls).toEqual([]);
    expect(db.mechanicEvents).toEqual([]);
    expect(db.sessions).toHaveLength(1);
    expect(db.groups[0].id).toBe('local-static');
  });

  it('rebuilds a missing user, games, catalogue and groups from the built-ins', () => {
    const db = normalize_database({ version: 1 }, REPAIR);
    const fresh = seed_database(REPAIR);
    expect(db.user).toEqual(fresh.user);
    expect(db.games).toEqual(fresh.games);
    expect(db.encounters).toEqual(fresh.encounters);
    expect(db.groups).toEqual(fresh.groups);
    expect(db.members['local-static']).toEqual(fresh.members['local-static']);
    expect(db.sessions).toEqual([]);
  });

  it('keeps stored games as stored, adding only success statuses and member names', () => {
    const db = normalize_database(
      stored((db) => {
        const games = db.games as { display_name?: string; capabilities: Record<string, unknown>; vocabulary: Record<string, unknown> }[];
        delete games[0].capabilities.success_statuses;
        delete games[1].vocabulary.member_name;
        games[0].display_name = 'Renamed';
        games.push({ key: 'chess', display_name: 'Chess', vocabulary: {}, capabilities: {} } as (typeof games)[number]);
      }),
      REPAIR
    );
    expect(db.games[0].capabilities.success_statuses).toEqual(['clear']);
    expect(db.games[0].display_name).toBe('Renamed');
    expect(db.games[1].vocabulary.member_name).toBe('in-game name');
    expect(db.games[2]).toEqual({ key: 'chess', display_name: 'Chess', vocabulary: {}, capabilities: {} });
  });

  it('completes an ACT import with encounters from its creation time, and leaves one without open', () => {
    const db = normalize_database(
      stored((db) => {
        db.actImports = [
          { id: 'act-1', encounter_count: 3, created_at: '2026-01-01T00:00:00.000Z' },
          { id: 'act-2', encounter_count: 0, created_at: '2026-01-02T00:00:00.000Z' },
          { id: 'act-3', encounter_count: 2, created_at: '2026-01-03T00:00:00.000Z', completed_at: '2026-01-04T00:00:00.000Z' }
        ];
      }),
      REPAIR
    );
    expect(db.actImports.map((a) => a.completed_at)).toEqual(['2026-01-01T00:00:00.000Z', null, '2026-01-04T00:00:00.000Z']);
  });

  it.each([
    ['a list', []],
    ['groups as text', { version: 1, groups: 'many' }],
    ['members as a list', { version: 1, members: [] }],
    ['a session that is not a record', { version: 1, sessions: [null] }],
    ['the user as a number', { version: 1, user: 7 }]
  ])('refuses %s as unreadable rather than guessing', (_name, value) => {
    expect(() => normalize_database(value, REPAIR)).toThrow(UnreadableDatabaseError);
  });
});

describe('clock helpers', () => {
  it('makes ids from a UUID, or from time and a random fraction without one', () => {
    expect(make_id('pull', { randomUUID: () => '0b8f6c1e-7d57-4a39-9f0e-5a2f3c4d5e6f' })).toBe('pull-0b8f6c1e-7d57-4a39-9f0e-5a2f3c4d5e6f');
    expect(make_id('availability-exception', {}, () => 1_700_000_000_000, () => 0.5)).toBe(
      `availability-exception-${(1_700_000_000_000).toString(36)}-i`
    );
    expect(make_id('group')).toMatch(/^group-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    [2.5, 3], [-2.5, -2], [2.4, 2], [-2.6, -3], [0, 0]
  ])('rounds %d to %d', (value, expected) => {
    expect(round_half_up(value)).toBe(expected);
  });

  it.each([
    [undefined, 0], ['', 0], ['not a date', 0], [42, 0], ['1970-01-01T00:00:01.000Z', 1000]
  ])('reads the instant %j as %d ms', (value, expected) => {
    expect(instant_ms(value)).toBe(expected);
  });
});

