import { describe, expect, it } from 'vitest';
import { vocabulary_of } from '$lib/shared/vocabulary';
import {
  favorite_toggle_body, is_favorite, keep_count_of, pov_excess, pov_retention_decision, pov_retention_of,
  pov_retention_text, type RetentionVideo
} from './retention';

const pov = (fight_id: string | null, take_of: string | null = null): RetentionVideo => ({ fight_id, take_of });
// Segment A has three POVs, B one, and two POVs sit on no segment.
const MIXED = [pov('A'), pov('A'), pov('A'), pov('B'), pov(null), pov(null)];
const TAKES = [pov('A'), pov('A', 'v1'), pov('A', 'v1')];
const THREE_IN_A = [pov('A'), pov('A'), pov('A')];
const TWO_EACH = [pov('A'), pov('A'), pov('B'), pov('B'), pov(null)];

describe('retention values', () => {
  it.each([
    [undefined, 'all'], [null, 'all'], ['bogus', 'all'], ['all', 'all'], ['keep_2', 'keep_2'], ['primary_only', 'primary_only']
  ])('pov_retention %s reads as %s', (value, expected) => expect(pov_retention_of({ pov_retention: value })).toBe(expected));

  it.each([['keep_2', 2], ['primary_only', 1], ['all', null], ['x', null], [null, null]])('keep count of %s is %s', (v, n) =>
    expect(keep_count_of(v)).toBe(n)
  );

  it('texts use the game segment noun; anything unknown is "All POVs"', () => {
    const v = vocabulary_of({ key: 'ffxiv', vocabulary: { segment: 'pull' } } as never);
    expect(pov_retention_text('keep_2', v)).toEqual({
      label: 'Two per pull', detail: 'Keeps the first two POVs uploaded to each pull and deletes the rest.'
    });
    expect(pov_retention_text('primary_only', v).label).toBe('One per pull');
    expect(pov_retention_text('nope', v)).toEqual({ label: 'All POVs', detail: 'Every POV uploaded to each pull stays.' });
  });
});

describe('pov_excess', () => {
  it.each([
    ['keep_2 over the mixed night', MIXED, 'keep_2', { povs: 1, segments: 1 }],
    ['primary_only: 2 in A and 1 unassigned, counted from one segment', MIXED, 'primary_only', { povs: 3, segments: 1 }],
    ['all never deletes', MIXED, 'all', { povs: 0, segments: 0 }],
    ['later takes never count', TAKES, 'primary_only', { povs: 0, segments: 0 }],
    ['unassigned POVs count but name no segment', [pov(null), pov(null), pov(null)], 'primary_only', { povs: 2, segments: 0 }],
    ['an empty list', [], 'keep_2', { povs: 0, segments: 0 }]
  ])('%s', (_name, videos, value, expected) => expect(pov_excess(videos, value)).toEqual(expected));
});

describe('pov_retention_decision', () => {
  it.each([
    ['back to all never asks', 'keep_2', 'all', MIXED, { kind: 'save' }],
    ['all to all is nothing', 'all', 'all', null, { kind: 'noop' }],
    ['an unknown current reads as all', 'weird', 'all', MIXED, { kind: 'noop' }],
    ['list not loaded: ask without a count', 'all', 'primary_only', null, { kind: 'confirm', povs: null, segments: 0 }],
    ['list not loaded, same choice: nothing', 'keep_2', 'keep_2', null, { kind: 'noop' }],
    ['same choice with new uploads over it asks again', 'keep_2', 'keep_2', THREE_IN_A, { kind: 'confirm', povs: 1, segments: 1 }],
    ['nothing over the limit saves at once', 'all', 'keep_2', TWO_EACH, { kind: 'save' }],
    ['same choice with nothing over is nothing', 'keep_2', 'keep_2', TWO_EACH, { kind: 'noop' }],
    ['a deleting choice asks with its counts', 'all', 'primary_only', MIXED, { kind: 'confirm', povs: 3, segments: 1 }]
  ])('%s', (_name, current, chosen, videos, expected) => expect(pov_retention_decision(current, chosen, videos)).toEqual(expected));
});

describe('favourite', () => {
  it.each([
    [{ favorited_at: '2026-12-01T20:00:00.000Z' }, true, { favorited: false }],
    [{ favorited_at: null }, false, { favorited: true }],
    [{}, false, { favorited: true }]
  ])('%j → favourite %s, toggle %j', (session, fav, body) => {
    expect(is_favorite(session)).toBe(fav);
    expect(favorite_toggle_body(session)).toEqual(body);
  });
});
