import { describe, expect, it } from 'vitest';
import { vocabularyFrom } from '$lib/shared/vocabulary';
import { auto_delete_decision, auto_delete_label, count_due_sessions, keep_whole_status_text, parse_auto_delete_days } from './retention';
import { size_text } from '$lib/shared/count-texts';

const NOW = Date.parse('2026-06-01T12:00:00.000Z');
const ago = (days: number, favourite = false) => ({
  created_at: new Date(NOW - days * 86_400_000).toISOString(),
  favorited_at: favourite ? '2026-01-01T00:00:00.000Z' : null
});

describe('auto-delete rules', () => {
  it.each([
    ['', { ok: false, reason: 'Enter a number of days.' }],
    ['0', { ok: false, reason: 'At least 1 day — or choose Off.' }],
    ['3650', { ok: true, days: 3650 }],
    ['3651', { ok: false, reason: 'At most 3650 days.' }],
    ['1.5', { ok: false, reason: 'Whole days only.' }],
    ['-3', { ok: false, reason: 'Whole days only.' }],
    ['1e2', { ok: false, reason: 'Whole days only.' }],
    ['12 days', { ok: false, reason: 'Whole days only.' }],
    [' 007 ', { ok: true, days: 7 }]
  ])('parse_auto_delete_days(%j)', (text, expected) => {
    expect(parse_auto_delete_days(text)).toEqual(expected);
  });

  it('labels the window', () => {
    expect(auto_delete_label(null)).toBe('Off');
    expect(auto_delete_label(1)).toBe('After 1 day');
    expect(auto_delete_label(90)).toBe('After 90 days');
  });

  it('counts old sessions that are not favourites and have a readable date', () => {
    const sessions = [ago(100), ago(100, true), ago(10), { created_at: 'soon', favorited_at: null }, ago(31)];
    expect(count_due_sessions(sessions, 30, NOW)).toBe(2);
    expect(count_due_sessions(sessions, 365, NOW)).toBe(0);
  });

  const old = [ago(100), ago(100)];
  it.each([
    ['the same window', 90, 90, old, { kind: 'noop' }],
    ['off again', null, null, old, { kind: 'noop' }],
    ['turning off', 30, null, old, { kind: 'save' }],
    ['a longer window, even with old sessions', 90, 365, old, { kind: 'save' }],
    ['a shorter window over two old sessions', 365, 90, old, { kind: 'confirm', due: 2 }],
    ['a shorter window over old favourites only', 365, 90, [ago(100, true)], { kind: 'save' }],
    ['off to 30 without the sessions', null, 30, null, { kind: 'confirm', due: null }],
    ['off to 30 with nothing that old', null, 30, [ago(5)], { kind: 'save' }]
  ])('%s', (_name, current, chosen, sessions, expected) => {
    expect(auto_delete_decision(current, chosen, sessions, NOW)).toEqual(expected);
  });

  it('words the keep-whole status', () => {
    const v = vocabularyFrom({ segment_plural: 'pulls' });
    expect(keep_whole_status_text(true, v)).toBe('On — recordings are kept whole');
    expect(keep_whole_status_text(false, v)).toBe('Off — commits cut recordings to their pulls');
  });
});

describe('upload sizes', () => {
  it.each([
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [400_000, '1 MB'],
    [null, '—'],
    [0, '—']
  ])('size_text(%j) = %j', (bytes, expected) => {
    expect(size_text(bytes)).toBe(expected);
  });
});
