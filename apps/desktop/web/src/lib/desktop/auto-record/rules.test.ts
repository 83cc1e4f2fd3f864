import { describe, expect, it } from 'vitest';
import { BUILTIN_RECORDING_DEFAULTS, type RecordingDefaults } from '$lib/shared/recording-defaults';
import { classifyDuty, clipDecision, clipSeconds, isoFromEpoch, readZones } from './rules';

const defaults = (over: Partial<RecordingDefaults> = {}): RecordingDefaults => ({ ...BUILTIN_RECORDING_DEFAULTS, ...over });

describe('duty classifier', () => {
  it.each([
    ['', null, null],
    ['   ', null, null],
    ['The Omega Protocol (Ultimate)', 'ultimate', 'The Omega Protocol'],
    ['Another Aloalo Island (Criterion Savage)', 'criterion', 'Another Aloalo Island'],
    ['Another Sildihn Subterrane Criterion (Savage)', 'criterion-savage', 'Another Sildihn Subterrane Criterion'],
    ['Another Mount Rokkon (criterion)', 'criterion', 'Another Mount Rokkon'],
    ['AAC Light-heavyweight M4 (Savage)', 'raid-savage', 'AAC Light-heavyweight M4'],
    ['the minstrel\'s ballad: endsinger\'s aria (savage)', 'raid-savage', "the minstrel's ballad: endsinger's aria"],
    ['The Abyssal Fracture (Extreme)', 'trial', 'The Abyssal Fracture'],
    ['The Akh Afah Amphitheatre (Unreal)', 'trial', 'The Akh Afah Amphitheatre'],
    ['Crystalline Conflict (Custom Match)', 'pvp-ranked', 'Crystalline Conflict'],
    ['The Borderland Ruins (Secure)', 'pvp-frontlines', 'The Borderland Ruins (Secure)'],
    ['seal rock (seize)', 'pvp-frontlines', 'seal rock (seize)'],
    ['Delubrum Reginae (Savage)', 'raid-savage', 'Delubrum Reginae'],
    ['Delubrum Reginae', 'delubrum-reginae', 'Delubrum Reginae'],
    ['Jeuno: The First Walk', 'alliance-raid', 'Jeuno: The First Walk'],
    ['Aglaia', 'alliance-raid', 'Aglaia'],
    ["Eden's Gate: Resurrection", 'raid-normal', "Eden's Gate: Resurrection"],
    ['AAC Light-heavyweight M1', 'dungeon', 'AAC Light-heavyweight M1'],
    ["eden's gate: resurrection", 'dungeon', "eden's gate: resurrection"],
    ['Alexander: The Burden of the Father (Savage)', 'raid-savage', 'Alexander: The Burden of the Father'],
    ['  Sastasha  ', 'dungeon', 'Sastasha']
  ])('%j is %s', (name, category, label) => {
    const duty = classifyDuty(name);
    if (category === null) expect(duty).toBeNull();
    else expect(duty).toEqual({ category, label });
  });
});

describe('clip decision', () => {
  const zones = readZones([
    { game_key: 'ffxiv', zone_id: '3E', display_name: 'Zone 3E', recordable: true },
    { game_key: 'ffxiv', zone_id: '4F', display_name: 'Hidden', recordable: false },
    { game_key: 'cs2', zone_id: 'de_dust2', display_name: 'Dust II', recordable: true },
    { game_key: 'bad' },
    'junk'
  ]);

  it.each([
    // Catalogue entries win over names, whatever the name says.
    ['ffxiv', ' 3e ', 'Sastasha', { label: 'Zone 3E' }],
    ['ffxiv', '4F', 'The Omega Protocol (Ultimate)', null],
    ['cs2', 'de_dust2', 'ignored', { label: 'Dust II' }],
    // Games other than ffxiv without an entry: every segment, under its zone name.
    ['cs2', 'de_inferno', 'de_inferno', { label: 'de_inferno' }],
    ['cs2', null, null, { label: 'Segment' }],
    [null, '3E', 'Anything', { label: 'Anything' }],
    // ffxiv by name and the per-category default.
    ['ffxiv', '99', 'The Omega Protocol (Ultimate)', { category: 'ultimate', label: 'The Omega Protocol' }],
    ['ffxiv', '99', 'The Borderland Ruins (Secure)', null],
    ['ffxiv', '99', '', null]
  ])('%s zone %j %j', (game, zoneId, zoneName, expected) => {
    expect(clipDecision(game, zoneId, zoneName, zones, defaults())).toEqual(expected);
  });

  it('follows the category switches', () => {
    expect(clipDecision('ffxiv', null, 'AAC Light-heavyweight M4 (Savage)', [], defaults({ recordRaidSavage: false }))).toBeNull();
    expect(clipDecision('ffxiv', null, 'The Borderland Ruins', [], defaults({ recordPvpFrontlines: true }))?.category).toBe('pvp-frontlines');
  });
});

describe('clip length', () => {
  it.each([
    [40_000, 55],
    [40_999, 55],
    [5_000, 30],
    [0, 30],
    [-3_000, 30], // a clock that stepped back still gives the shortest clip
    [1_784_000, 1_799],
    [1_785_000, 1_800],
    [7_200_000, 1_800]
  ])('a %d ms segment gives %d s', (ms, secs) => {
    expect(clipSeconds(1_000_000, 1_000_000 + ms)).toBe(secs);
  });

  it('turns event seconds into ISO text', () => {
    expect(isoFromEpoch(1_700_000_000)).toBe('2023-11-14T22:13:20.000Z');
    expect(isoFromEpoch(undefined)).toBeNull();
    expect(isoFromEpoch(Number.NaN)).toBeNull();
    expect(isoFromEpoch(1e20)).toBeNull();
  });
});
