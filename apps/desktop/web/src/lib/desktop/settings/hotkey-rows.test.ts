import { describe, expect, it } from 'vitest';
import { actionCatalogue } from '$lib/desktop/hotkeys/vocabulary';
import type { Game } from '$lib/shared/vocabulary';
import { detectorState, hotkeyRows, markerHint, moreMarkersText, unboundStatusesText } from './hotkey-rows';

const game = (markers: string[], statuses: string[] = [], sources: string[] = ['logfile']): Game =>
  ({ key: 'g', display_name: 'Final Fantasy XIV', capabilities: { marker_types: markers, segment_statuses: statuses, event_sources: sources } }) as unknown as Game;
const ids = (l: { id: string }[]) => l.map((e) => e.id);
const bind = (action: string) => ({ action, accelerator: 'Ctrl+1', label: null });

describe('hotkey rows', () => {
  it.each([
    ['none bound: the death marker is suggested', ['phase', 'death', 'wipe'], [], ['lorvek.marker.death'], ['lorvek.marker.phase', 'lorvek.marker.wipe']],
    ['no death: the first marker', ['phase', 'wipe'], [], ['lorvek.marker.phase'], ['lorvek.marker.wipe']],
    ['bound markers in binding order', ['phase', 'death', 'wipe'], ['lorvek.marker.wipe', 'lorvek.marker.phase'], ['lorvek.marker.wipe', 'lorvek.marker.phase'], ['lorvek.marker.death']],
    ['no markers', [], [], [], []]
  ])('%s', (_n, markers, bound, shown, more) => {
    const rows = hotkeyRows(actionCatalogue(game(markers), false, 60), bound.map(bind));
    expect(ids(rows.markers)).toEqual(shown);
    expect(ids(rows.moreMarkers)).toEqual(more);
    expect(ids(rows.recording)).toEqual(['lorvek.save-buffer', 'lorvek.stop']);
    expect(rows.caller).toEqual([]);
  });

  it('shows the plain end until an end is bound, the rest as more', () => {
    const cat = actionCatalogue(game([], ['clear', 'wipe']), true, 60);
    expect(ids(hotkeyRows(cat, []).caller)).toEqual(['lorvek.segment.start', 'lorvek.segment.end']);
    const bound = hotkeyRows(cat, [bind('lorvek.segment.end.wipe')]);
    expect(ids(bound.caller)).toEqual(['lorvek.segment.start', 'lorvek.segment.end.wipe']);
    expect(ids(bound.moreEnds)).toEqual(['lorvek.segment.end.clear', 'lorvek.segment.end']);
  });
});

describe('hotkey texts', () => {
  const entry = (label: string) => ({ id: label, section: 'markers' as const, label, hint: '' });
  it.each([
    [[entry('Phase')], true, 'One more type — phase — is unbound.'],
    [[entry('Phase'), entry('Wipe')], false, 'Two more types — phase, wipe.'],
    [Array.from({ length: 13 }, (_, i) => entry(`M${i}`)), false, /^13 more types — m0, /]
  ])('more markers %#', (more, someBound, want) => {
    expect(moreMarkersText(more, someBound)).toMatch(want);
  });

  it.each([
    [[], 'Every status has a key.'],
    [['Clear'], 'Clear is unbound.'],
    [['Clear', 'Wipe', 'Enrage'], 'Clear, wipe and enrage are unbound.']
  ])('unbound statuses %j', (labels, want) => {
    expect(unboundStatusesText(labels)).toBe(want);
  });

  it('words the marker hint and the detector state', () => {
    expect(markerHint(game(['a', 'b', 'c']), false)).toBe('Nothing bound yet. Most people use one.');
    expect(markerHint(game(['a', 'b', 'c']), true)).toMatch(/^Final Fantasy XIV offers three marker types\./);
    expect(detectorState(game([]), null)).toEqual({ value: 'Checking…', tone: 'idle' });
    expect(detectorState(game([]), true).tone).toBe('healthy');
    expect(detectorState(game([]), true).value).toMatch(/^ACT receiving — /);
    expect(detectorState(game([], [], []), false).value).toMatch(/^No detector — /);
  });
});
