import { describe, expect, it } from 'vitest';
import type { Game } from '$lib/shared/vocabulary';
import {
  actionCatalogue,
  actionLabel,
  bindingNotes,
  canonicalAccelerator,
  captureKey,
  displayAccelerator,
  normaliseAccelerator,
  sameBindings,
  saveLengthText,
  setBinding
} from './vocabulary';

const game: Game = {
  key: 'ffxiv',
  vocabulary: { segment: 'pull' },
  capabilities: { marker_types: ['death', 'mid_pull_restart'], segment_statuses: ['wipe'] }
};

describe('accelerator normalisation', () => {
  it.each([
    ['ctrl+shift+keyk', 'CTRL+SHIFT+K', 'CTRL + SHIFT + K'],
    ['A+Ctrl', 'CTRL', 'CTRL'], // a modifier after a key is a key
    [' Shift + Control + digit5 ', 'CTRL+SHIFT+5', 'CTRL + SHIFT + 5'],
    ['cmd+option+F9', 'ALT+SUPER+F9', 'ALT + SUPER + F9'],
    ['Meta+a+b', 'SUPER+B', 'SUPER + B'],
    ['ctrl', 'CTRL', 'CTRL'], // a lone word is the key
    ['f9', 'F9', 'F9'],
    ['+ +', null, null],
    ['', null, null],
    [null, null, null]
  ])('%j', (text, canonical, display) => {
    const acc = normaliseAccelerator(text);
    if (canonical === null) return expect(acc).toBeNull();
    expect(canonicalAccelerator(acc!)).toBe(canonical);
    expect(displayAccelerator(acc!)).toBe(display);
  });
});

describe('key capture', () => {
  it.each([
    [{ code: 'ControlLeft', key: 'Control', ctrlKey: true }, { kind: 'wait' }],
    [{ code: 'AltGraph', key: 'AltGraph' }, { kind: 'wait' }],
    [{ code: '', key: 'Unidentified' }, { kind: 'wait' }],
    [{ code: 'Escape', key: 'Escape' }, { kind: 'cancel' }],
    [{ code: 'Escape', key: 'Escape', ctrlKey: true }, { kind: 'accelerator', accelerator: 'Ctrl+Escape' }],
    [{ code: 'Backspace', key: 'Backspace' }, { kind: 'clear' }],
    [{ code: 'Delete', key: 'Delete' }, { kind: 'clear' }],
    [{ code: 'KeyK', key: 'k', ctrlKey: true, shiftKey: true }, { kind: 'accelerator', accelerator: 'Ctrl+Shift+K' }],
    [{ code: 'Digit3', key: '#', shiftKey: true, altKey: true, metaKey: true }, { kind: 'accelerator', accelerator: 'Alt+Shift+Super+3' }],
    [{ code: 'F24', key: 'F24' }, { kind: 'accelerator', accelerator: 'F24' }],
    [{ code: 'Numpad7', key: '7' }, { kind: 'accelerator', accelerator: 'Numpad7' }],
    [{ code: 'MediaPlayPause', key: 'MediaPlayPause' }, { kind: 'accelerator', accelerator: 'MediaPlayPause' }],
    [{ code: 'F25', key: 'F25' }, { kind: 'unsupported', key: 'F25' }],
    [{ code: 'IntlRo', key: 'ろ' }, { kind: 'unsupported', key: 'ろ' }]
  ])('%j', (press, expected) => expect(captureKey(press)).toEqual(expected));
});

describe('binding checks', () => {
  it('marks the second of two actions on one key, and a bare key', () => {
    const list = [
      { action: 'lorvek.marker.death', accelerator: 'Ctrl+F9', label: null },
      { action: 'lorvek.save-buffer', accelerator: 'control + f9', label: null },
      { action: 'lorvek.stop', accelerator: 'F9', label: null },
      { action: 'lorvek.segment.start', accelerator: 'F10', label: null }
    ];
    const notes = bindingNotes(list, [
      { action: 'lorvek.save-buffer', error: 'held by another program' },
      { action: 'lorvek.segment.start', error: 'held by another program' }
    ]);
    expect(notes).toEqual({
      'lorvek.save-buffer': 'Also bound to Death — one of them will win.',
      'lorvek.stop': 'A bare key fires in game — games use F9 too.',
      // A failed grab replaces the bare-key note, never a conflict.
      'lorvek.segment.start': 'Lorvek could not grab this key: held by another program'
    });
  });

  it('edits bindings and compares them trimmed', () => {
    let list = setBinding([], 'lorvek.stop', { accelerator: 'F8' });
    list = setBinding(list, 'lorvek.stop', { label: ' ' });
    expect(list).toEqual([{ action: 'lorvek.stop', accelerator: 'F8', label: ' ' }]);
    expect(sameBindings(list, [{ action: 'lorvek.stop', accelerator: ' F8 ', label: null }])).toBe(true);
    expect(sameBindings(list, [{ action: 'lorvek.stop', accelerator: 'F7', label: null }])).toBe(false);
  });
});

describe('action catalogue', () => {
  it('lists recording actions, markers and, for callers, segment keys', () => {
    const caller = actionCatalogue(game, true, 120);
    expect(caller.map((e) => [e.id, e.label])).toEqual([
      ['lorvek.save-buffer', 'Save buffer'],
      ['lorvek.stop', 'Stop recording'],
      ['lorvek.marker.death', 'Death'],
      ['lorvek.marker.mid_pull_restart', 'Mid-pull restart'],
      ['lorvek.segment.start', 'Pull start'],
      ['lorvek.segment.end.wipe', 'End pull · Wipe'],
      ['lorvek.segment.end', 'End pull']
    ]);
    expect(caller[0].hint).toBe('Clips the last 2 minutes into tonight.');
    expect(caller[2].hint).toBe('Marks the moment, not the body.');
    expect(caller.at(-1)!.hint).toBe('Cut lands 3 seconds after the press. No status.');
    expect(actionCatalogue(game, false, 60).some((e) => e.section === 'caller')).toBe(false);
  });

  it.each([
    [60, 'minute'],
    [180, '3 minutes'],
    [90, '90 seconds'],
    [30, '30 seconds']
  ])('save length %d', (s, text) => expect(saveLengthText(s)).toBe(text));

  it.each([
    ['lorvek.segment.end.wipe', 'End · Wipe'],
    ['lorvek.segment.start', 'Segment start'],
    ['lorvek.marker.bomb_plant', 'Bomb plant'],
    ['something.else', 'something.else']
  ])('label of %s outside the catalogue', (id, label) => expect(actionLabel(id)).toBe(label));
});
