import { describe, expect, it } from 'vitest';
import type { Pull, Video } from '../types';
import { defaultClipName, exportDefaults, moveCandidates, moveSummary, possessive, targetOf } from './move';

const at = (min: number) => new Date(Date.UTC(2026, 4, 1, 20, min)).toISOString();
const pull = (id: string, n: number, over: Partial<Pull> = {}): Pull => ({ id, sort_order: n - 1, title: id, started_at: at(n * 10), duration_ms: 300_000, ...over });

describe('moving a POV', () => {
  it('lists every other segment, overlapping ones first, with lengths and counts', () => {
    const pulls = [pull('p1', 1), pull('p2', 2), pull('p3', 3, { duration_ms: null, ended_at: at(32) }), pull('p4', 4, { duration_ms: 0 })];
    const video = { id: 'v', fight_id: 'p1', captured_at: at(29), duration_ms: 60_000 } as Video;
    const takes = [video, { id: 't2', take_of: 'v', captured_at: at(40), duration_ms: 1_000 } as Video];
    const rows = moveCandidates(video, takes, pulls, { p3: 2 });
    expect(rows.map((r) => [r.pullId, r.overlaps, r.lengthMs, r.povCount])).toEqual([
      ['p3', true, 120_000, 2],
      ['p4', true, null, 0],
      ['p2', false, 300_000, 0]
    ]);
    expect(moveCandidates({ id: 'x', fight_id: null } as Video, null, pulls, null).every((r) => !r.overlaps && r.povCount === null)).toBe(true);
  });

  it('words the choice with the POV’s possessive', () => {
    expect(possessive('Boss')).toBe('Boss’');
    expect(possessive('Alice')).toBe('Alice’s');
    const say = (c: string) => moveSummary('Alice', c, 'pull', 'raid', (id) => (id === 's2' ? 'Tuesday' : null), (id) => (id === 'p2' ? 2 : null));
    expect(say('')).toBe('Pick the pull Alice’s POV belongs to.');
    expect(say('split')).toBe('Moves Alice’s POV into a new pull of its own.');
    expect(say('session:s2')).toBe('Moves Alice’s POV to Tuesday, every take of it.');
    expect(say('session:s9')).toBe('Moves Alice’s POV to that raid, every take of it.');
    expect(say('p2')).toBe('Moves Alice’s POV into #2. Align it there afterwards.');
    expect([targetOf('split'), targetOf('session:s2'), targetOf('p2'), targetOf('')]).toEqual([{ split: true }, { sessionId: 's2' }, { fightId: 'p2' }, null]);
  });
});

describe('exporting a clip', () => {
  it.each([
    [100, 2_400, { start: 95, length: 60 }],
    [3, 20, { start: 0, length: 5 }],
    [30, 120, { start: 25, length: 20 }]
  ])('playhead %d s over %d s opens with %o', (playhead, duration, want) => {
    expect(exportDefaults(playhead, duration)).toEqual(want);
  });

  it('names the clip after encounter, segment and player', () => {
    expect(defaultClipName('pull', { id: 'p', sort_order: 2, encounter_key: 'p9s' }, { character_name: ' Alice ' })).toBe('p9s-pull3-Alice.mkv');
    expect(defaultClipName('Boss Round', { id: 'p', sort_order: 0 }, { username: 'bob' })).toBe('boss-round-boss-round1-bob.mkv');
    expect(defaultClipName('', null, null)).toBe('segment-segment0-pov.mkv');
  });
});
