import { describe, expect, it } from 'vitest';
import type { Video } from '../types';
import { gapNotice, placeholderText } from './stage-texts';
import { describePovs, resolvePov } from './takes';

const T0 = Date.parse('2026-03-14T20:00:00.000Z');
const at = (ms: number) => new Date(T0 + ms).toISOString();
const take = (id: string, over: Partial<Video> = {}): Video => ({ id, state: 'ready', captured_at: at(0), take_index: 0, duration_ms: 10_000, ...over });

// Two takes, 0–10 s and 30–40 s of the POV's own time; one take alone; a later take whose lead is gone.
const [twoTakes] = describePovs([take('lead'), take('t2', { take_of: 'lead', take_index: 1, captured_at: at(30_000) })]);
const [oneTake] = describePovs([take('solo', { state: 'processing' })]);
const [unplaced] = describePovs([take('orphan', { take_of: 'gone', take_index: 1 })]);
const offsets = { lead: 0, solo: 60_000 };
const resolve = (pov: typeof twoTakes, tMs: number) => resolvePov(pov.takes, tMs, offsets, {}, () => 'file.mp4', '');

describe('what the stage says', () => {
  it.each([
    ['before the only take, with its offset', oneTake, 30_000, { title: 'POV was not recording yet', body: 'The recording starts at 1:00.', jump: { at: 60, name: 'the recording' } }],
    ['between two takes', twoTakes, 20_000, { title: 'POV was not recording here', body: 'Take 1 ended at 0:10; take 2 starts at 0:30.', jump: { at: 30, name: 'take 2' } }],
    ['after the last take', twoTakes, 50_000, { title: 'POV had stopped recording', body: 'Take 2 ended at 0:40.', jump: null }],
    ['inside a take', twoTakes, 5_000, null]
  ])('in a gap names the takes around it and where the next starts: %s', (_n, pov, tMs, notice) => {
    expect(gapNotice(pov, resolve(pov, tMs))).toEqual(notice);
  });

  it('says another day in words, and offers no jump past the end of the stage', () => {
    const [old] = describePovs([take('old', { captured_at: '2019-06-01T12:00:00.000Z' })]);
    for (const offset of [-236_900_952_046, 236_900_952_046]) {
      const notice = gapNotice(old, resolvePov(old.takes, 5_000, { old: offset }, {}, () => 'file.mp4', ''), 83);
      expect(notice?.title).toBe('POV was recording on another day');
      expect(notice?.body).toMatch(/^The recording is from .*2019\.$/);
      expect(notice?.jump).toBeNull();
    }
    // A take that starts after the segment's end is not a place to jump to.
    expect(gapNotice(oneTake, resolve(oneTake, 30_000), 45)?.jump).toBeNull();
    expect(gapNotice(oneTake, resolve(oneTake, 30_000), 90)?.jump).toEqual({ at: 60, name: 'the recording' });
  });

  it.each([
    ['no POV', null, 0, 'No POV selected · no POV selected'],
    ['a take of several', twoTakes, 35_000, 'POV · take 2 ready'],
    ['the only take', oneTake, 65_000, 'POV · processing'],
    ['a take with nothing to place it by', unplaced, 0, 'POV · no recording time to place it by']
  ])('without a picture names the POV and the state of what it holds: %s', (_n, pov, tMs, text) => {
    expect(placeholderText(pov, pov ? resolve(pov, tMs) : null)).toBe(text);
  });
});
