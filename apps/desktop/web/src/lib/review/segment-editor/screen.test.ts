import { describe, expect, it } from 'vitest';
import { vocabularyFrom } from '$lib/shared/vocabulary';
import type { PovLane } from './lanes';
import { editor_notice, list_right, marker_pins, subtitle } from './screen';
import { may_edit_segments } from './page';

const vocab = vocabularyFrom({ segment: 'pull', session: 'night' });
const lane = (name: string, over: Partial<PovLane> = {}): PovLane => ({
  key: name, name, uploaderId: 'u', state: 'ready', segments: [], excluded: false, cut: false, aligned: false, ...over
});
const base = { saveError: null, cutState: null, trimmed: false, committedDate: null, baselineCount: 2, unaligned: [] as PovLane[], cutAnyway: false, vocab };

describe('editor notice', () => {
  it.each([
    ['a save error wins', { saveError: 'Nope', cutState: 'cutting' }, 'Not saved', 'Nope'],
    ['cutting', { cutState: 'cutting', trimmed: true }, 'Committed · cutting', "This night's recordings are being cut. Its pulls cannot change until that finishes."],
    ['cut, one kept', { trimmed: true, committedDate: '14 Dec', baselineCount: 1 }, 'Committed · cut', 'This night was cut on 14 Dec. Outside these 1 pull the footage is gone, so a boundary can only move inward — and a log imported later cannot add pulls outside them.'],
    ['three unaligned lanes name all but the first', { unaligned: [lane('Ann'), lane('Bo'), lane('Cy')] }, 'Alignment not checked', 'Bo and Cy have never been aligned, so their footage may sit a few seconds off this clock inside the pulls. Cutting anyway is allowed.'],
    ['two unaligned lanes', { unaligned: [lane('Ann'), lane('Bo')] }, 'Alignment not checked', 'Bo has never been aligned, so its footage may sit a few seconds off this clock inside the pulls. Cutting anyway is allowed.']
  ])('%s', (_n, over, eyebrow, body) => {
    expect(editor_notice({ ...base, ...over })).toMatchObject({ eyebrow, body });
  });

  it('hides the alignment warning after cut anyway, and with one unaligned lane', () => {
    expect(editor_notice({ ...base, unaligned: [lane('Ann'), lane('Bo')], cutAnyway: true })).toBeNull();
    expect(editor_notice({ ...base, unaligned: [lane('Ann')] })).toBeNull();
  });
});

describe('head and list texts', () => {
  it.each([
    [{ trimmed: true, mode: 'cut', dirty: true, refused: 1, count: 2 }, 'committed · cut'],
    [{ trimmed: false, mode: 'keep_whole', dirty: true, refused: 0, count: 2 }, 'committed · whole'],
    [{ trimmed: false, mode: null, dirty: true, refused: 2, count: 2 }, 'unsaved · 2 refused'],
    [{ trimmed: false, mode: null, dirty: true, refused: 0, count: 2 }, 'unsaved'],
    [{ trimmed: false, mode: null, dirty: false, refused: 0, count: 0 }, 'nothing saved'],
    [{ trimmed: false, mode: null, dirty: false, refused: 0, count: 1 }, 'saved']
  ])('list right %j', (o, want) => expect(list_right(o)).toBe(want));

  it('counts scrubbable POVs in the subtitle', () => {
    const o = { trimmed: false, committedDate: null, keptMs: 0, lengthMs: 60_000, mode: null };
    expect(subtitle({ ...o, lanes: [lane('A')] })).toBe('1:00 continuous recording · 1 POV · nothing cut yet');
    expect(subtitle({ ...o, lanes: [lane('A'), lane('B', { excluded: true })], mode: 'keep_whole' })).toBe('1:00 continuous recording · 1 of 2 POVs scrubbable · kept whole');
    expect(subtitle({ ...o, trimmed: true, keptMs: 30_000, lanes: [] })).toBe('Cut · 0:30 kept of 1:00');
  });

  it('pins markers by instant, else by their pull, else not at all', () => {
    const clock = { zeroMs: Date.parse('2026-12-15T20:00:00.000Z'), lengthMs: 60_000 };
    const pins = marker_pins(
      [
        { at: '2026-12-15T20:00:10.000Z', fight_id: null, timestamp_ms: 0, marker_type: 'death' },
        { fight_id: 'p1', timestamp_ms: 2500, marker_type: 'phase' },
        { fight_id: 'gone', timestamp_ms: 1, marker_type: 'phase' }
      ],
      [{ id: 'p1', started_at: '2026-12-15T20:00:20.000Z' }],
      clock,
      (t) => t
    );
    expect(pins).toEqual([{ ms: 10_000, color: 'death' }, { ms: 22_500, color: 'phase' }]);
  });
});

describe('who may edit', () => {
  it.each([
    [null, false],
    [{ group: { role: 'member', entitlements: {} } }, false],
    [{ group: { role: 'caller', entitlements: {} } }, true],
    [{ group: { role: 'member', entitlements: { can_call_segments: true } } }, true],
    [{ group: { role: 'owner', entitlements: { can_call_segments: false } } }, false]
  ])('%j', (g, want) => expect(may_edit_segments(g)).toBe(want));
});
