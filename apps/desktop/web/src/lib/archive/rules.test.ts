import { describe, expect, it } from 'vitest';
import { HistoryList } from './history.svelte';
import type { LibraryPullItem } from '$lib/shared/api/records';
import {
  archive_totals_text,
  day_query_instant,
  length_text,
  parse_tag,
  pull_tag,
  result_text,
  segment_noun_of,
  shift_day,
  size_cell_text,
  timeline_href,
  timeline_subtitle,
  video_href
} from './rules';

describe('archive cells and texts', () => {
  it.each([
    [{ count: 1234, duration_ms: 3_723_000 }, 200, 'Showing 200 of 1,234 attempts · 1h 2m 3s'],
    [{ count: 1, duration_ms: 65_000 }, 1, '1 attempt · 1m 5s'],
    [{ count: 0, duration_ms: 0 }, 0, '0 attempts · 0s'],
    [null, 5, '']
  ])('totals %j with %i shown read %j', (totals, shown, text) => {
    expect(archive_totals_text(totals, shown)).toBe(text);
  });

  it.each([
    [1_500_000_000, '1.5 GB'],
    [999_999_999, '1000 MB'],
    [400_000, '0 MB'],
    [0, '—'],
    [null, '—']
  ])('size %j is %j', (bytes, text) => {
    expect(size_cell_text(bytes)).toBe(text);
  });

  it('dashes a missing result and a zero or missing length', () => {
    expect([result_text(null), result_text('clear'), length_text(0), length_text(null), length_text(90_000)]).toEqual(['—', 'CLEAR', '—', '—', '1m 30s']);
  });

  it('tags attempts by where they live, parses by fight number', () => {
    expect(pull_tag({ uploaded: false })).toEqual({ text: 'Local', active: false });
    expect(pull_tag({ uploaded: true })).toEqual({ text: 'Uploaded', active: true });
    expect(pull_tag({ uploaded: true }, '#3', false)).toEqual({ text: '#3', active: false });
    expect(parse_tag({ fflogs_report_id: 'R', fflogs_fight_index: null })).toEqual({ text: '#1', active: true });
    expect(parse_tag({ fflogs_report_id: 'R', fflogs_fight_index: 7 })).toEqual({ text: '#7', active: true });
    expect(parse_tag({ fflogs_report_id: null, fflogs_fight_index: 7 })).toEqual({ text: '—', active: false });
  });

  it('opens the session page at the POV, its segment, or nothing more', () => {
    const at = { group_id: 'g 1', session_id: 's/1' };
    expect(video_href({ ...at, id: 'v&1', fight_id: null })).toBe('/static/g%201/session/s%2F1?pov=v%261');
    expect(video_href({ ...at, id: 'v1', fight_id: 'p 2' })).toBe('/static/g%201/session/s%2F1?pov=v1&pull=p%202');
    expect(timeline_href({ ...at, kind: 'pull', ref_id: 'p1' })).toBe('/static/g%201/session/s%2F1?pull=p1');
    expect(timeline_href({ ...at, kind: 'comment', ref_id: 'c1' })).toBe('/static/g%201/session/s%2F1');
  });
});

describe('timeline days', () => {
  it.each([
    ['2024-03-01', -1, '2024-02-29'],
    ['2024-12-31', 1, '2025-01-01'],
    ['2023-03-01', -1, '2023-02-28'],
    ['not a day', 1, 'not a day'],
    ['2024-02-30', 1, '2024-02-30']
  ])('%s moved %i is %s', (day, delta, out) => {
    expect(shift_day(day, delta)).toBe(out);
  });

  // The request names 12:00 UTC of the chosen date in every zone, on the days the clocks change too.
  it.each([
    ['UTC', '2024-05-03'],
    ['Europe/London', '2024-03-31'],
    ['Europe/London', '2024-10-27'],
    ['America/New_York', '2024-03-10'],
    ['America/New_York', '2024-11-03'],
    ['Australia/Lord_Howe', '2024-04-07'],
    ['Pacific/Kiritimati', '2024-12-31'],
    ['Pacific/Pago_Pago', '2024-01-01'],
    ['Asia/Kathmandu', '2024-02-29']
  ])('in %s, %s is asked for at noon UTC', (tz, day) => {
    const saved = process.env.TZ;
    process.env.TZ = tz;
    try {
      expect(day_query_instant(day)).toBe(`${day}T12:00:00.000Z`);
      // Stepping onto the day across a clock change asks for the same instant.
      expect(day_query_instant(shift_day(shift_day(day, -1), 1))).toBe(`${day}T12:00:00.000Z`);
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });

  it('asks for nothing on an unreadable day', () => {
    expect(day_query_instant('nope')).toBeNull();
    expect(day_query_instant('2024-02-30')).toBeNull();
  });

  it('counts events and names a segment by its group', () => {
    expect([timeline_subtitle(true, 3), timeline_subtitle(false, 0), timeline_subtitle(false, 1), timeline_subtitle(false, 3)]).toEqual([
      '',
      'Nothing on this day',
      '1 event on this day',
      '3 events on this day'
    ]);
    const groups = [{ id: 'g', game: { key: 'x', vocabulary: { segment: ' pull ' } } as never }];
    expect(segment_noun_of(groups, 'g')).toBe('pull');
    expect(segment_noun_of(groups, 'elsewhere')).toBe('segment');
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const pull = (id: string): LibraryPullItem => ({
  id, session_id: 's1', group_id: 'g1', title: id, encounter_key: null, status: null, succeeded: false, uploaded: false,
  duration_ms: null, started_at: null, created_at: '2026-12-15T20:00:00Z', fflogs_report_id: null, fflogs_fight_index: null
});

describe('history list', () => {
  it('drops a reply that a later filter switch overtook', async () => {
    const calls: { query: Record<string, unknown>; rows: ReturnType<typeof deferred<LibraryPullItem[]>> }[] = [];
    const list = new HistoryList({
      pulls: (query) => {
        const rows = deferred<LibraryPullItem[]>();
        calls.push({ query, rows });
        return rows.promise;
      },
      totals: async (query) => ({ count: query.outcome ? 1 : 2, duration_ms: 0 })
    });
    const first = list.load();
    list.choose('success');
    list.choose('success'); // the current filter again sends nothing
    list.choose('all');
    expect(calls.map((c) => c.query)).toEqual([{ limit: 200 }, { outcome: 'success', limit: 200 }, { limit: 200 }]);
    calls[2].rows.resolve([pull('all-1'), pull('all-2')]);
    await new Promise((r) => setTimeout(r, 0));
    expect(list.loading).toBe(false);
    calls[1].rows.resolve([pull('success-1')]);
    calls[0].rows.reject(new Error('late failure'));
    await first;
    expect(list.rows.map((r) => r.id)).toEqual(['all-1', 'all-2']);
    expect(list.totals).toEqual({ count: 2, duration_ms: 0 });
    expect([list.filter, list.error, list.loading]).toEqual(['all', null, false]);
  });

  it('shows a failed list with its message or the fallback, and a failed total as none', async () => {
    const list = new HistoryList({ pulls: async () => Promise.reject(new Error('')), totals: async () => Promise.reject(new Error('x')) });
    await list.load();
    expect([list.error, list.totals, list.loading]).toEqual(['Failed to load history', null, false]);
    const ok = new HistoryList({ pulls: async () => [pull('a')], totals: async () => Promise.reject(new Error('x')) });
    await ok.load();
    expect([ok.rows.length, ok.totals, ok.error]).toEqual([1, null, null]);
  });
});
