import { describe, expect, it } from 'vitest';
import type { Game } from '$lib/shared/vocabulary';
import { vocabulary_of } from '$lib/shared/vocabulary';
import {
  actionId,
  ageLimitMs,
  decidePress,
  outcomeToast,
  parseAction,
  pressLabel,
  shortMessage,
  withArticle,
  type PressContext
} from './actions';

const ffxiv: Game = {
  key: 'ffxiv',
  display_name: 'Final Fantasy XIV',
  vocabulary: { segment: 'pull', caller: 'FC caller', session: 'raid night' },
  capabilities: { marker_types: ['death', 'phase'], segment_statuses: ['wipe', 'clear'], event_sources: ['logfile', 'websocket'] }
};
const cs2: Game = { key: 'cs2', display_name: 'Counter-Strike 2', vocabulary: { segment: 'round' }, capabilities: { event_sources: ['gsi'] } };
const bare: Game = { key: 'chess', display_name: 'Chess', capabilities: { marker_types: ['death'] } };

describe('action identifiers', () => {
  it.each([
    ['lorvek.save-buffer', { kind: 'save-buffer' }],
    ['lorvek.stop', { kind: 'stop' }],
    ['lorvek.segment.start', { kind: 'segment-start' }],
    ['lorvek.segment.end', { kind: 'segment-end', status: null }],
    ['lorvek.segment.end.mid_pull_restart', { kind: 'segment-end', status: 'mid_pull_restart' }],
    ['lorvek.marker.death', { kind: 'marker', type: 'death' }],
    ['lorvek.marker.Death', null],
    ['lorvek.marker.', null],
    ['lorvek.marker.' + 'a'.repeat(65), null],
    ['lorvek.segment.end.', null],
    ['lorvek.pause', null],
    ['other.stop', null],
    ['lorvek.marker.' + 'a'.repeat(114), null] // 128+ characters
  ])('%s', (id, expected) => {
    const parsed = parseAction(id);
    expect(parsed).toEqual(expected);
    if (parsed) expect(actionId(parsed)).toBe(id);
  });
});

describe('press decisions', () => {
  const base: PressContext = { recording: true, game: ffxiv, session: 's1', canCallSegments: true, detectorLive: false };
  it.each<[string, Partial<PressContext>, unknown]>([
    ['lorvek.nope', {}, { kind: 'refused', message: 'not a Lorvek action' }],
    ['lorvek.save-buffer', { recording: false }, { kind: 'refused', message: 'nothing is recording' }],
    ['lorvek.stop', { recording: false }, { kind: 'refused', message: 'nothing is recording' }],
    ['lorvek.save-buffer', {}, { kind: 'save' }],
    ['lorvek.stop', { session: null }, { kind: 'stop' }],
    ['lorvek.marker.wipe', {}, { kind: 'refused', message: 'not a marker type in Final Fantasy XIV' }],
    ['lorvek.marker.death', { session: null }, { kind: 'refused', message: 'no raid night to mark yet — start recording' }],
    ['lorvek.marker.death', { recording: false }, { kind: 'live', action: { kind: 'marker', type: 'death' }, session: 's1' }],
    // An unknown game lists nothing, so any marker type goes.
    ['lorvek.marker.wipe', { game: null }, { kind: 'live', action: { kind: 'marker', type: 'wipe' }, session: 's1' }],
    ['lorvek.segment.start', { canCallSegments: false }, { kind: 'refused', message: 'only an FC caller calls pulls' }],
    ['lorvek.segment.start', { detectorLive: true }, { kind: 'inert', detector: 'ACT' }],
    ['lorvek.segment.end', { game: cs2, detectorLive: true }, { kind: 'inert', detector: 'Game State Integration' }],
    ['lorvek.segment.end', { game: bare, detectorLive: true }, { kind: 'inert', detector: 'A detector' }],
    ['lorvek.segment.end.enrage', {}, { kind: 'refused', message: 'not a status in Final Fantasy XIV' }],
    ['lorvek.segment.end.wipe', { session: null }, { kind: 'refused', message: 'no raid night yet — start recording' }],
    ['lorvek.segment.end.wipe', {}, { kind: 'live', action: { kind: 'segment-end', status: 'wipe' }, session: 's1' }]
  ])('%s with %j', (id, over, expected) => {
    expect(decidePress(parseAction(id), { ...base, ...over })).toEqual(expected);
  });

  it.each([
    ['caller', 'a caller'],
    ['officer', 'an officer'],
    ['FC lead', 'an FC lead'],
    ['Fancy', 'a Fancy'],
    ['XO', 'an XO'],
    ['raid lead', 'a raid lead']
  ])('article: %s', (noun, text) => expect(withArticle(noun)).toBe(text));
});

describe('age limits', () => {
  it.each([
    ['lorvek.marker.death', 86_400_000],
    ['lorvek.segment.start', 600_000],
    ['lorvek.segment.end.wipe', 600_000],
    ['junk', 600_000]
  ])('%s may wait %d ms', (id, ms) => expect(ageLimitMs(parseAction(id))).toBe(ms));
});

describe('message shortening', () => {
  it.each([
    ['Session is closed; nothing can be marked', 'Session is closed'],
    ['Session is closed. Open another one.', 'Session is closed'],
    ['Forbidden: callers only', 'Forbidden'],
    ['Really? No.', 'Really?'],
    ['Marker refused — too late', 'Marker refused'],
    ['first line\nsecond line', 'first line'],
    ['v1.2 is too old.', 'v1.2 is too old'],
    ['   ', 'refused'],
    [undefined, 'refused'],
    ['x'.repeat(48), 'x'.repeat(48)],
    ['word '.repeat(20), 'word '.repeat(9) + 'wo…'],
    ['a'.repeat(46) + '  bbbb', 'a'.repeat(46) + '…']
  ])('%j', (msg, text) => expect(shortMessage(msg)).toBe(text));
});

describe('outcome toasts', () => {
  const v = vocabulary_of(ffxiv);
  const label = pressLabel(parseAction('lorvek.segment.end.wipe'), v);
  it.each([
    [{ kind: 'sent', action: 'lorvek.marker.death', label: 'Death', tone: '', atSecs: 3725, late: false }, ['success', 'Death marked', '1:02:05 into the recording']],
    [{ kind: 'sent', action: 'lorvek.marker.death', label: 'Death', tone: '', atSecs: null, late: true }, ['success', 'Death marked — sent late', null]],
    [{ kind: 'queued', action: 'x', label: 'Death', waiting: 3 }, ['info', 'Death · queued', 'Offline · sends when you are back · 3 waiting']],
    [{ kind: 'refused', action: 'x', label, message: 'too old to send' }, ['error', 'End pull · Wipe refused', 'too old to send']],
    [{ kind: 'caller-started', action: 'x', label, noun: 'pull', index: 7, late: true }, ['success', 'Pull 07 started', 'Sent late — it was queued while offline']],
    [{ kind: 'caller-ended', action: 'x', label, noun: 'pull', index: null, status: 'wipe', late: false }, ['success', 'Pull  ended · Wipe', null]],
    [{ kind: 'same', action: 'x', label, noun: 'pull', index: 12, who: 'Ana', verb: 'ended' }, ['info', 'Same pull 12', 'Ana called it']],
    [{ kind: 'same', action: 'x', label, noun: 'pull', index: null, who: null, verb: 'started' }, ['info', 'Same pull', 'Already started']],
    [{ kind: 'inert', action: 'x', label, detector: 'ACT', nounPlural: 'pulls' }, ['info', 'Key does nothing', 'ACT is live — pulls are cut automatically tonight']],
    [{ kind: 'saved', action: 'x', label: 'Save buffer' }, ['success', 'Buffer saved', null]],
    [{ kind: 'stopped', action: 'x', label: 'Stop' }, ['info', 'Recording stopped', null]]
  ] as const)('%j', (outcome, [tone, title, body]) => {
    expect(outcomeToast(outcome as never, v)).toEqual({ tone, title, body });
  });
});
