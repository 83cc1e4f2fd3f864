import { describe, expect, it } from 'vitest';
import { englishPlural, vocabulary_of, vocabularyFrom, capabilities_of, capitalise } from '$lib/shared/vocabulary';
import {
  relativeTime, formatDuration, shortAge, lifeState, sessionChip, cutBadge, syncBadge,
  sessionTimeHint, sortSessions, sessionChoices, filterSessions, endNow, reopen, formatByteSize, type ByteSizeOptions, type Session
} from '$lib/shared/format';
import {
  formatStorageBytes, gameTag, kindLabel, kindLabelLong, roleLabel, groupSubtitle, groupStats,
  groupInitial, sessionsSummary, groupLink, groupSwitchLink, defaultGameKey, pickGroup
} from '$lib/shared/group-texts';

const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);
const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();
const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

describe('nouns', () => {
  it.each([
    ['night', 'nights'], ['match', 'matches'], ['party', 'parties'], ['day', 'days'],
    ['box', 'boxes'], ['wish', 'wishes'], ['quiz', 'quizes'], ['bus', 'buses'], ['key', 'keys'], ['y', 'ys']
  ])('%s → %s', (word, plural) => expect(englishPlural(word)).toBe(plural));

  it('fills every noun, and a plural given by the record wins over the rule', () => {
    expect(vocabulary_of({ key: 'x', vocabulary: { session: 'night', segment: 'pull', segment_plural: 'pullz' } })).toEqual({
      group: 'group', group_plural: 'groups', session: 'night', session_plural: 'nights', segment: 'pull', segment_plural: 'pullz',
      roster_unit: 'player', content_noun: 'encounter', member_name: 'in-game name', caller: 'caller'
    });
    expect(vocabulary_of(null)).toEqual(vocabularyFrom({}));
  });

  it('capabilities default field by field', () => {
    expect(capabilities_of({ key: 'x', capabilities: { has_arena: true, event_sources: ['logfile'] } })).toEqual({
      has_content_catalog: false, has_arena: true, has_positions: false, has_parse_integration: false, parse_provider: null,
      has_phases: false, event_sources: ['logfile'], marker_types: [], segment_statuses: [], success_statuses: []
    });
    expect(capabilities_of(undefined).event_sources).toEqual([]);
  });

  it.each([['', ''], ['night', 'Night'], ['éclair', 'Éclair']])('capitalise %j', (a, b) => expect(capitalise(a)).toBe(b));
});

describe('times', () => {
  it.each([
    [44 * S, 'just now'], [-44 * S, 'just now'], [-90 * S, '1m ago'], [5 * M + 10 * S, 'In 5m'],
    [H, 'In 1 hour'], [-2 * D, '2 days ago'], [-1 * D, '1 day ago'], [-3 * H - 59 * M, '3 hours ago'],
    [-8 * D, '1 week ago'], [-29 * D, '4 weeks ago'], [-61 * D, '2 months ago'], [31 * D, 'In 1 month']
  ])('relative time at %i ms → %s', (offset, text) => expect(relativeTime(at(offset), NOW)).toBe(text));

  it('an unreadable instant gives the empty text', () => {
    expect(relativeTime('soon', NOW)).toBe('');
    expect(relativeTime(null, NOW)).toBe('');
  });

  it.each([[3_723_000, '1h 2m 3s'], [59_999, '59s'], [120_000, '2m 0s'], [0, '0s'], [-5, '0s']])('duration %i → %s', (ms, text) =>
    expect(formatDuration(ms)).toBe(text)
  );

  it.each([[-10 * S, 'just now'], [-5 * M, '5m'], [-3 * H, '3h'], [-50 * H, '2d'], [10 * M, 'just now']])('short age %i → %s', (o, t) =>
    expect(shortAge(at(o), NOW)).toBe(t)
  );
});

describe('sessions', () => {
  const s = (fields: Partial<Session>): Session => ({ id: 'x', ...fields });

  it.each([
    [{ finished: true, ended_at: null }, 'finished'],
    [{ finished: false, ended_at: at(-H) }, 'idle'],
    [{ ended_at: at(-H) }, 'finished'],
    [{ scheduled_for: at(H) }, 'upcoming'],
    [{ scheduled_for: at(-H) }, 'in-progress'],
    [{}, 'in-progress']
  ])('life state of %j is %s', (fields, state) => expect(lifeState(s(fields as Partial<Session>), NOW)).toBe(state));

  it('chips', () => {
    expect(sessionChip(s({}), 3, NOW)).toEqual({ kind: 'recording', chip: 'REC 3', long: 'Recording now', short: 'Recording now' });
    expect(sessionChip(s({ finished: false, ended_at: at(-2 * H) }), 0, NOW)).toEqual({
      kind: 'idle', chip: 'IDLE', long: 'Idle · last recorded 2 hours ago', short: 'Idle · 2h'
    });
    expect(sessionChip(s({ scheduled_for: at(D) }), 0, NOW)).toEqual({ kind: 'upcoming', chip: null, long: 'Upcoming', short: null });
  });

  it('cut badges use the game nouns', () => {
    const v = vocabularyFrom({ session: 'night', segment: 'pull', group: 'static' });
    expect(cutBadge(s({ cut_state: 'cutting' }), v)?.title).toBe('Cutting its recordings to their pulls — footage outside them is being deleted');
    expect(cutBadge(s({ cut_state: 'failed' }), v)?.chip).toBe('CUT FAILED');
    expect(cutBadge(s({ pulls_windowed: true }), v)?.title).toContain('once the night has finished');
    expect(cutBadge(s({ pulls_windowed: true }), v)?.title).toContain('if the static keeps recordings whole');
    expect(cutBadge(s({ pulls_windowed: true, pulls_committed_at: at(0) }), v)).toBeNull();
  });

  it.each([['synced', 'Synced', 'synced'], ['needs_sync', 'Needs sync', 'needs_sync'], ['weird', 'Nothing to sync', 'none'], [null, 'Nothing to sync', 'none']])(
    'sync badge %s', (state, label, tone) => expect(syncBadge(state)).toEqual({ label, tone })
  );

  it('time hints', () => {
    expect(sessionTimeHint(s({ scheduled_for: at(2 * H) }), NOW)).toEqual({ text: 'In 2 hours', tone: 'info' });
    expect(sessionTimeHint(s({ started_at: at(-5 * M) }), NOW)).toEqual({ text: 'Started 5m ago', tone: 'live' });
    expect(sessionTimeHint(s({ finished: false, ended_at: at(-H) }), NOW)).toEqual({ text: 'Last recorded 1 hour ago', tone: 'live' });
    expect(sessionTimeHint(s({ finished: true, created_at: at(-2 * D) }), NOW)).toEqual({ text: '2 days ago', tone: 'dim' });
  });

  it('order: in progress, idle, upcoming soonest first, finished; newest first within', () => {
    const list = [
      s({ id: 'fin', finished: true, created_at: at(0) }),
      s({ id: 'up-late', scheduled_for: at(2 * D), created_at: at(-9 * D) }),
      s({ id: 'idle', finished: false, ended_at: at(-H) }),
      s({ id: 'run-old', created_at: at(-2 * D) }),
      s({ id: 'up-soon', scheduled_for: at(D), created_at: at(-D) }),
      s({ id: 'run-new', created_at: at(-D) })
    ];
    expect(sortSessions(list, NOW).map((x) => x.id)).toEqual(['run-new', 'run-old', 'idle', 'up-soon', 'up-late', 'fin']);
    expect(filterSessions(list, 'upcoming', NOW).map((x) => x.id)).toEqual(['up-late', 'up-soon']);
  });

  it('choices put an open session from yesterday before a finished one from today, and leave out the current one', () => {
    const list = [
      s({ id: 'b', title: 'Today', finished: true, created_at: at(-H) }),
      s({ id: 'a', title: 'Yesterday', created_at: at(-D) }),
      s({ id: 'cur', title: 'Current', created_at: at(0) }),
      s({ id: 'c', title: 'Bad time', created_at: 'garbage' }),
      s({ id: 'up', title: 'Soon', scheduled_for: at(H), created_at: at(-D) })
    ];
    expect(sessionChoices(list, 'cur', { now: NOW, recorders: { a: 2 } })).toEqual([
      { sessionId: 'a', title: 'Yesterday', state: 'Recording now', finished: false },
      { sessionId: 'up', title: 'Soon', state: 'Upcoming', finished: false },
      { sessionId: 'c', title: 'Bad time', state: null, finished: false },
      { sessionId: 'b', title: 'Today', state: 'Finished', finished: true }
    ]);
  });

  it('end now keeps an existing end; reopen clears it', () => {
    expect(endNow(s({ ended_at: '2026-01-01T00:00:00Z' }), NOW)).toEqual({ ended_at: '2026-01-01T00:00:00Z' });
    expect(endNow(s({}), NOW)).toEqual({ ended_at: '2026-12-15T20:00:00.000Z' });
    expect(reopen()).toEqual({ ended_at: null });
  });
});

describe('byte sizes', () => {
  const decimal: ByteSizeOptions = {};
  const binary: ByteSizeOptions = { base: 1024, iec: true };
  const whole: ByteSizeOptions = { units: ['M', 'G'], decimals: { M: 0 } };
  const trimmed: ByteSizeOptions = { units: ['K', 'M'], decimals: { K: 0 }, trim: true, atLeastOne: true };
  it.each<[number | null | undefined, ByteSizeOptions, string]>([
    [0, decimal, '0 B'],
    [999, decimal, '999 B'],
    [1000, decimal, '1.0 KB'],
    [999_999, decimal, '1000.0 KB'],
    [1_000_000, decimal, '1.0 MB'],
    [2_345_000_000, decimal, '2.3 GB'],
    [5e15, decimal, '5000.0 TB'],
    [-4, decimal, '0 B'],
    [Number.NaN, decimal, '0 B'],
    [1023, binary, '1023 B'],
    [1024, binary, '1.0 KiB'],
    [1024 ** 2 * 5.25, binary, '5.3 MiB'],
    [1024 ** 5, binary, '1024.0 TiB'],
    [3 * 1_048_576, { units: ['M'], base: 1024 }, '3.0 MB'],
    [400, { units: ['M'] }, '0.0 MB'],
    [400_000, whole, '0 MB'],
    [999_999_999, whole, '1000 MB'],
    [1_000_000_000, whole, '1.0 GB'],
    [1_150_000_000, whole, '1.1 GB'],
    [400_000, { ...whole, atLeastOne: true }, '1 MB'],
    [0, { ...whole, atLeastOne: true }, '0 MB'],
    [null, { ...whole, empty: '—' }, '—'],
    [-1, { ...whole, empty: '—' }, '—'],
    [1, trimmed, '1 KB'],
    [1_499, trimmed, '1 KB'],
    [1_500, trimmed, '2 KB'],
    [1_000_000, trimmed, '1 MB'],
    [1_150_000, trimmed, '1.2 MB'],
    [1_950_000, trimmed, '2 MB'],
    [1_234_567, trimmed, '1.2 MB']
  ])('%s with %j reads %s', (bytes, options, text) => expect(formatByteSize(bytes, options)).toBe(text));
});

describe('group texts', () => {
  const ffxiv = { key: 'ffxiv', display_name: 'Final Fantasy XIV', group_label: 'Static', vocabulary: { session: 'night', caller: 'shot-caller' } };
  const long = { key: 'counterstrike', display_name: 'Counter-Strike 2' };

  it.each([
    [1_500_000_000_000, '1.5 TB'], [2_000_000_000_000, '2 TB'], [499_000_000, '0 GB'], [0, '0 GB'], [-1, '0 GB'], [12_600_000_000, '13 GB']
  ])('storage %i → %s', (b, t) => expect(formatStorageBytes(b)).toBe(t));

  it('tags, kind labels and roles', () => {
    expect(gameTag(ffxiv)).toBe('FFXIV');
    expect(gameTag(long)).toBe('Counter-Strike 2');
    expect(kindLabel(ffxiv)).toBe('Static · FFXIV');
    expect(kindLabelLong(long)).toBe('Roster · Counter-Strike 2');
    expect(kindLabel(null)).toBe('Roster');
    expect(roleLabel('caller', vocabulary_of(ffxiv))).toBe('Shot-caller');
    expect(roleLabel('owner')).toBe('Owner');
    expect(roleLabel('whatever')).toBe('Member');
  });

  it('subtitle and statistics', () => {
    const g = { id: 'g', name: 'x', game: ffxiv, role: 'caller', member_count: 8, storage_used_bytes: 120e9, storage_limit_bytes: 1e12 };
    expect(groupSubtitle(g)).toBe('Static · Shot-caller · 120 GB / 1 TB');
    expect(groupSubtitle(g, { storage: false })).toBe('Static · Shot-caller');
    expect(groupStats(g)).toBe("8 members · 120 GB / 1 TB used · you're a shot-caller");
    expect(groupStats({ id: 'h', name: 'y', role: 'owner', member_count: 1 })).toBe("1 member · you're the owner");
  });

  it('initials, links and the default game', () => {
    expect(groupInitial('  kai ')).toBe('K');
    expect(groupInitial('   ')).toBe('?');
    expect(groupLink('/', 'a b')).toBe('/?group=a%20b');
    expect(groupLink('/library?x=1', 'g')).toBe('/library?x=1&group=g');
    expect(groupSwitchLink('/', 'g', 'g')).toBeNull();
    expect(defaultGameKey([{ key: 'ffxiv' }, { key: 'generic' }])).toBe('generic');
    expect(defaultGameKey([{ key: 'ffxiv' }])).toBe('ffxiv');
    expect(defaultGameKey([])).toBe('');
  });

  it('sessions summary', () => {
    const v = vocabulary_of(ffxiv);
    expect(sessionsSummary([], NOW, v)).toBe('No nights yet');
    expect(sessionsSummary([], NOW, v, 2)).toBe('No nights yet · 2 recording now');
    const list: Session[] = [
      { id: '1', created_at: at(-H), sync_state: 'needs_sync' },
      { id: '2', finished: false, ended_at: at(-H) },
      { id: '3', scheduled_for: at(D) }
    ];
    expect(sessionsSummary(list, NOW, v, 1)).toBe('3 nights · 1 in progress · 1 idle · 1 recording now · 1 upcoming · 1 needs sync');
    expect(sessionsSummary(list.slice(0, 1).concat({ id: '4', sync_state: 'needs_sync' }), NOW, v)).toBe('2 nights · 2 in progress · 2 need sync');
    expect(sessionsSummary(list.slice(2), NOW, v)).toBe('1 night · 1 upcoming');
  });

  it('picking the active group', () => {
    const gs = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    expect(pickGroup([], 'a', 'b')).toBeNull();
    expect(pickGroup(gs, 'c', 'b')?.id).toBe('c');
    expect(pickGroup(gs, 'zz', 'b')?.id).toBe('b');
    expect(pickGroup(gs, null, 'gone')?.id).toBe('a');
  });
});
