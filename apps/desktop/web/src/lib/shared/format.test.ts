import { describe, expect, it } from 'vitest';
import { vocabularyFrom } from './vocabulary';
import { relativeTime, formatDuration, shortAge, lifeState, sessionChip, cutBadge, syncBadge, sessionTimeHint, sortSessions, sessionChoices, filterSessions, finishSessionBody, reopenSessionBody, formatByteSize, type ByteSizeOptions, type Session } from './format';

const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);

const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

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
    expect(finishSessionBody(s({ ended_at: '2026-01-01T00:00:00Z' }), NOW)).toEqual({ ended_at: '2026-01-01T00:00:00Z' });
    expect(finishSessionBody(s({}), NOW)).toEqual({ ended_at: '2026-12-15T20:00:00.000Z' });
    expect(reopenSessionBody()).toEqual({ ended_at: null });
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
