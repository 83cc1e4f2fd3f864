import { describe, expect, it } from 'vitest';
import { composerTime, logEntries, markerActor, markerTypeList, mayDeleteMarker, nudgeTime, playheadRow, seekSeconds } from './markers';
import { markerTypeLabel } from '$lib/shared/marker-tone';
import { markerTone } from '$lib/shared/marker-tone';
import type { Marker } from '../types';

const m = (id: string, over: Partial<Marker> = {}): Marker => ({ id, timestamp_ms: 0, marker_type: 'custom', label: id, ...over });

describe('marker times', () => {
  it.each([
    [12.34, 12_300],
    [12.36, 12_400],
    [-0.2, 0],
    [0.05, 100]
  ])('the composer puts a playhead of %s s at %i ms', (s, ms) => expect(composerTime(s)).toBe(ms));

  it('nudges on the 100 ms grid, never below 0', () => {
    expect([nudgeTime(0, -100), nudgeTime(12_300, 100), nudgeTime(12_340, -100)]).toEqual([0, 12_400, 12_200]);
  });

  it.each([
    [376, 1000, 100, 38],
    [-5, 1000, 100, 0],
    [2000, 1000, 100, 100],
    [500, 1000, 1, 1],
    [10, 0, 100, 0]
  ])('a pointer at %i of %i px over %i s seeks to %i s', (x, w, span, s) => expect(seekSeconds(x, w, span)).toBe(s));
});

describe('marker lists', () => {
  it('lists the game types in order, then those only found on markers, once each', () => {
    expect(markerTypeList(['death', 'phase'], [m('a', { marker_type: 'boss_cast' }), m('b', { marker_type: 'death' }), m('c', { marker_type: 'boss_cast' })])).toEqual([
      'death',
      'phase',
      'boss_cast'
    ]);
    expect(markerTypeLabel('boss_cast-start')).toBe('Boss Cast Start');
    expect(markerTone('boss_cast')).toBe(markerTone('boss_cast'));
  });

  it('names the first non-blank actor, and puts the playhead on the last marker at or before it', () => {
    expect(markerActor(m('a', { metadata: { target_name: ' ', actor_name: 'Aki' } }))).toBe('Aki');
    expect(markerActor(m('a'))).toBe('—');
    const list = [m('a', { timestamp_ms: 1000 }), m('b', { timestamp_ms: 2000 })];
    expect([playheadRow(list, 0.5), playheadRow(list, 1.998)?.id, playheadRow(list, 1.999)?.id]).toEqual([null, 'a', 'b']);
  });

  it.each([
    ['an imported marker, even for a manager', { act_import_id: 'i1', user_id: 'me' }, true, false],
    ['their own manual marker, for a member', { user_id: 'me' }, false, true],
    ['someone else’s, for a member', { user_id: 'other' }, false, false],
    ['someone else’s, for a manager', { user_id: 'other' }, true, true]
  ])('deleting %s', (_, over, canManage, allowed) => expect(mayDeleteMarker(m('x', over), canManage, 'me')).toBe(allowed));

  it('offers the logs that describe this segment, sorted by import time', () => {
    const entries = logEntries(
      'p1',
      [{ id: 'i2', filename: 'b.log', created_at: '2026-02-02' }, { id: 'i1', created_at: '2026-01-01' }],
      [
        { fight_id: 'p1', act_import_id: 'i2', is_primary: true },
        { fight_id: 'p1', act_import_id: 'i1' },
        { fight_id: 'p2', act_import_id: 'i3' }
      ],
      'i1'
    );
    expect(entries.map((e) => [e.importId, e.label, e.isPrimary, e.isNightDefault])).toEqual([
      ['i1', 'Unknown log', false, true],
      ['i2', 'b.log', true, false]
    ]);
  });
});
