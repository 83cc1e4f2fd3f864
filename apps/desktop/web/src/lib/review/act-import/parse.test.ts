import { describe, expect, it } from 'vitest';
import { parse_act_log } from './parse';
import { read_timestamp } from './lines';
import { ability, act_time, at, BOSS, cast, combat, countdown, director, engage, idle, line, log, ME, MATE, zone } from './fixture';

const kinds = (r: ReturnType<typeof parse_act_log>) => r.sync_points.map((s) => `${s.kind}@${s.encounter_index}`);

describe('worked example', () => {
  const FURTHER = ['20:01:30', '20:03:00', '20:04:30'];
  it('gives the countdown, engage, one encounter started at the engage call, and its wipe', () => {
    const r = parse_act_log(
      log(
        countdown('20:00:00', 10, '00', 'Me'),
        engage('20:00:10'),
        cast('20:00:12', 'X', '1A2B'),
        ability('20:00:14.7', 'X', '1A2B'),
        ...FURTHER.map((t) => ability(t, 'Y', '1A2C')),
        director('20:05:00', '40000005')
      )
    );
    // The further lines' own records, then the rest must be exactly the example's.
    expect(r.markers.filter((m) => m.label === 'Y').map((m) => m.timestamp)).toEqual(FURTHER.map((t) => at(t)));
    expect(r.sync_points.filter((s) => s.label === 'Boss uses Y').map((s) => s.timestamp)).toEqual(FURTHER.map((t) => at(t)));
    r.markers = r.markers.filter((m) => m.label !== 'Y');
    r.sync_points = r.sync_points.filter((s) => s.label !== 'Boss uses Y');
    const boss = { source_id: BOSS, source_name: 'Boss', target_id: ME, target_name: 'Me' };
    expect(r).toEqual({
      fights: [{ title: 'Pull 1 · Boss', started_at: at('20:00:10'), ended_at: at('20:05:00'), zone_id: null, zone_name: null }],
      encounters: [
        {
          encounter_index: 1,
          title: 'Pull 1 · Boss',
          started_at: at('20:00:10'),
          ended_at: at('20:05:00'),
          start_reason: 'boss_cast',
          end_reason: 'wipe',
          zone_id: null,
          zone_name: null,
          boss_names: ['Boss']
        }
      ],
      markers: [
        {
          timestamp: at('20:00:00'),
          encounter_index: 1,
          marker_type: 'phase',
          kind: 'countdown',
          label: '10s countdown',
          confidence: 'medium',
          source_id: ME,
          source_name: 'Me',
          target_id: null,
          target_name: null,
          metadata: { world_id: '73', countdown_seconds: 10 }
        },
        {
          timestamp: at('20:00:10'),
          encounter_index: 1,
          marker_type: 'pull',
          kind: 'combat_start',
          label: 'Pull 1',
          confidence: 'high',
          source_id: null,
          source_name: null,
          target_id: null,
          target_name: null,
          metadata: { reason: 'boss_cast' }
        },
        {
          timestamp: at('20:00:12'),
          encounter_index: 1,
          marker_type: 'ability',
          kind: 'boss_cast_start',
          label: 'X',
          confidence: 'high',
          ...boss,
          metadata: { ability_id: '1A2B', cast_time: '2.70' }
        },
        {
          timestamp: at('20:05:00'),
          encounter_index: 1,
          marker_type: 'wipe',
          kind: 'director',
          label: 'Pull 1 · Boss wiped',
          confidence: 'high',
          source_id: null,
          source_name: null,
          target_id: null,
          target_name: null,
          metadata: { command: '40000005' }
        }
      ],
      sync_points: [
        { timestamp: at('20:00:00'), encounter_index: 1, kind: 'countdown', label: '10s countdown by Me', confidence: 'high', source_id: ME, source_name: 'Me', target_id: null, target_name: null, ability_id: null, ability_name: null },
        { timestamp: at('20:00:10'), encounter_index: 1, kind: 'engage', label: 'Engage!', confidence: 'high', source_id: null, source_name: null, target_id: null, target_name: null, ability_id: null, ability_name: null },
        { timestamp: at('20:00:12'), encounter_index: 1, kind: 'boss_cast_start', label: 'Boss starts X', confidence: 'high', ...boss, ability_id: '1A2B', ability_name: 'X' },
        { timestamp: at('20:05:00'), encounter_index: 1, kind: 'director', label: 'Fade Out', confidence: 'high', source_id: null, source_name: null, target_id: null, target_name: null, ability_id: null, ability_name: null }
      ],
      zone_changes: [],
      local_player: null
    });
  });
});

describe('boundaries', () => {
  it.each([
    ['a line 90,000 ms after the last keeps the run', ['20:01:31', '20:01:32'], 1],
    ['a line 90,001 ms after cuts it', ['20:01:31.001', '20:01:32'], 2]
  ])('gap tracker: %s', (_name, times, count) => {
    const r = parse_act_log(log(idle('20:00:00'), idle('20:00:01'), idle(times[0]), idle(times[1])));
    expect(r.fights.map((f) => f.title)).toEqual(count === 1 ? ['Pull 1'] : ['Pull 1', 'Pull 2']);
    expect(r.encounters).toEqual([]);
  });

  it.each([
    ['times out only past 90,000 ms', '20:01:40', 'zone_change', at('20:01:40')],
    ['at 90,001 ms ends at its last activity', '20:01:40.001', 'gap_timeout', at('20:00:10')]
  ])('encounter %s', (_name, next, reason, end) => {
    const r = parse_act_log(log(cast('20:00:10'), idle(next), zone(next)));
    expect(r.encounters.map((e) => [e.end_reason, e.ended_at])).toEqual([[reason, end]]);
  });

  it.each([
    ['5,000 ms after the engage call starts at the call', '20:00:05', at('20:00:00')],
    ['5,001 ms after it starts at the cast', '20:00:05.001', at('20:00:05.001')]
  ])('a first cast %s', (_name, t, start) => {
    const r = parse_act_log(log(engage('20:00:00'), cast(t), director('20:01:00', '40000005')));
    expect(r.encounters[0].started_at).toBe(start);
    expect(r.markers.find((m) => m.kind === 'combat_start')?.timestamp).toBe(start);
    expect(r.sync_points[0]).toMatchObject({ kind: 'engage', encounter_index: 1 });
  });

  it.each([
    ['15,000 ms after the cast completes it', '20:00:15', 0],
    ['15,001 ms after the cast is a use of its own', '20:00:15.001', 1]
  ])('an ability %s', (_name, t, uses) => {
    const r = parse_act_log(log(cast('20:00:00'), ability(t), idle('20:00:40')));
    expect(r.sync_points.filter((s) => s.kind === 'boss_ability')).toHaveLength(uses);
    expect(r.markers.filter((m) => m.kind === 'boss_ability')).toHaveLength(uses);
    // Touched either way: the encounter's last activity is the ability line.
    expect(r.encounters[0]).toMatchObject({ end_reason: 'log_end', ended_at: at(t) });
  });

  it('after a wipe, enemy lines for 8 s start nothing, ACT combat start does, and the lines still count for time', () => {
    const blocked = parse_act_log(log(cast('20:00:00'), director('20:01:00', '40000005'), cast('20:01:07.999'), ability('20:01:07.999', 'Z', '9')));
    expect(blocked.encounters).toHaveLength(1);
    expect(blocked.sync_points.map((s) => s.kind)).toEqual(['boss_cast_start', 'director']);
    const after = parse_act_log(log(cast('20:00:00'), director('20:01:00', '40000005'), cast('20:01:08')));
    expect(after.encounters.map((e) => e.start_reason)).toEqual(['boss_cast', 'boss_cast']);
    const act = parse_act_log(log(cast('20:00:00'), director('20:01:00', '40000005'), combat('20:01:02', true), combat('20:01:30', false)));
    expect(act.encounters.map((e) => [e.start_reason, e.end_reason])).toEqual([
      ['boss_cast', 'wipe'],
      ['in_act_combat', 'in_act_combat_end']
    ]);
  });

  it('a countdown 40 s before the pull belongs to it; one 50 s before stays on its own', () => {
    const r = parse_act_log(log(countdown('20:00:00', 30), countdown('20:00:10', 20), cast('20:00:50'), director('20:02:00', '40000005')));
    expect(kinds(r).slice(0, 2)).toEqual(['countdown@null', 'countdown@1']);
    expect(r.markers.filter((m) => m.kind === 'countdown').map((m) => m.encounter_index)).toEqual([null, 1]);
  });

  it('a log with timestamps but no combat lines is cut into fights by its silences', () => {
    const r = parse_act_log(log(zone('19:00:00'), idle('19:00:30'), idle('19:10:00'), idle('19:11:00'), idle('19:30:00'), idle('19:30:20')));
    expect(r.encounters).toEqual([]);
    expect(r.fights).toEqual([
      { title: 'Pull 1', started_at: at('19:00:00'), ended_at: at('19:00:30'), zone_id: '4A7', zone_name: 'The Arena' },
      { title: 'Pull 2', started_at: at('19:10:00'), ended_at: at('19:11:00'), zone_id: '4A7', zone_name: 'The Arena' },
      { title: 'Pull 3', started_at: at('19:30:00'), ended_at: at('19:30:20'), zone_id: '4A7', zone_name: 'The Arena' }
    ]);
  });

  it('a log without timestamps fails with its message', () => {
    expect(() => parse_act_log('')).toThrow('No ACT timestamps were found in the selected log file.');
    expect(() => parse_act_log('21||40001234|Boss\r\nnot a log line\n03|yesterday|x\n')).toThrow('No ACT timestamps were found in the selected log file.');
  });
});

describe('fight rule and titles', () => {
  it('keeps named, wiped, cleared or 15 s encounters and drops the rest without falling back to the silences', () => {
    const tetherOnly = (s: string, e: string, end: string) => [line('35', s, ME, 'Me', '4000AAAA', '', '0', '0', '0011'), idle(e), end];
    const r = parse_act_log(
      log(
        ...tetherOnly('20:00:00', '20:00:10', zone('20:00:10')), // 10 s, no name, zone change: not a fight
        ...tetherOnly('20:05:00', '20:05:10', director('20:05:10', '40000002')), // 10 s cleared: a fight
        ...tetherOnly('20:10:00', '20:10:15', combat('20:10:15', false)) // 15 s: a fight
      )
    );
    expect(r.encounters.map((e) => e.end_reason)).toEqual(['zone_change', 'clear', 'in_act_combat_end']);
    expect(r.fights.map((f) => f.title)).toEqual(['Pull 2', 'Pull 3']);
    const none = parse_act_log(log(...tetherOnly('20:00:00', '20:00:10', zone('20:00:10'))));
    expect(none.encounters).toHaveLength(1);
    expect(none.fights).toEqual([]);
  });

  it('names the two most seen enemies, equal counts in collation order', () => {
    const r = parse_act_log(
      log(ability('20:00:00', 'a', '1', '40000002', 'Zed'), ability('20:00:01', 'a', '1', '40000003', 'Ann'), ability('20:00:02', 'a', '1', '40000004', 'Bo'), ability('20:00:03', 'b', '2', '40000004', 'Bo'))
    );
    expect(r.encounters[0]).toMatchObject({ title: 'Pull 1 · Bo / Ann', boss_names: ['Bo', 'Ann'] });
  });
});

describe('wipe or clear with no encounter running', () => {
  const chat = (hms: string) => line('00', hms, '0039', '', 'Ready when you are');
  it.each([
    ['a wipe after a chat line', [chat('20:00:00'), director('20:00:01', '40000005')], ['director_wipe', 'wipe', 'Pull 1 wiped']],
    ['a clear after a chat line', [chat('20:00:00'), director('20:00:01', '40000003')], ['director_clear', 'clear', 'Pull 1 clear']],
    ['a wipe after the encounter ended by ACT', [cast('19:59:50'), combat('19:59:55', false), director('20:00:01', '40000010')], ['director_wipe', 'wipe', 'Pull 2 wiped']]
  ])('%s starts an encounter and ends it at once', (_name, lines, [start, end, label]) => {
    const r = parse_act_log(log(...lines));
    const last = r.encounters[r.encounters.length - 1];
    expect(last).toMatchObject({ start_reason: start, end_reason: end, started_at: at('20:00:01'), ended_at: at('20:00:01') });
    expect(r.markers.filter((m) => m.kind === 'director')).toEqual([expect.objectContaining({ marker_type: end, label, timestamp: at('20:00:01'), encounter_index: last.encounter_index })]);
    expect(r.markers.find((m) => m.kind === 'combat_start' && m.encounter_index === last.encounter_index)).toMatchObject({ timestamp: at('20:00:01'), metadata: { reason: start } });
    // A wipe or clear is a fight, however short.
    expect(r.fights.map((f) => [f.title, f.started_at, f.ended_at]).pop()).toEqual([last.title, at('20:00:01'), at('20:00:01')]);
  });

  it('labels the third such encounter Pull 3, and a second wipe within 8 s adds only its sync point', () => {
    const r = parse_act_log(log(director('20:00:00', '40000005'), director('20:00:10', '40000005'), director('20:00:20', '40000005'), director('20:00:27.999', '40000005')));
    expect(r.markers.filter((m) => m.marker_type === 'wipe').map((m) => m.label)).toEqual(['Pull 1 wiped', 'Pull 2 wiped', 'Pull 3 wiped']);
    expect(r.encounters).toHaveLength(3);
    expect(r.sync_points.filter((s) => s.kind === 'director').map((s) => s.encounter_index)).toEqual([null, null, null, null]);
  });
});

describe('one-line logs', () => {
  it.each([
    ['an unhandled line is one silence-cut fight', idle('20:00:00'), 'Pull 1', []],
    ['an enemy cast is one named encounter', cast('20:00:00'), 'Pull 1 · Boss', ['log_end']]
  ])('%s', (_name, only, title, ends) => {
    const r = parse_act_log(log(only));
    expect(r.fights).toEqual([{ title, started_at: at('20:00:00'), ended_at: at('20:00:00'), zone_id: null, zone_name: null }]);
    expect(r.encounters.map((e) => e.end_reason)).toEqual(ends);
  });
});

describe('line reader', () => {
  it('reads ACT times with offsets and seven digits, local times, and the blank-separated fallback as UTC', () => {
    expect(read_timestamp(' 2024-05-01T22:00:14.7009999+02:00 ')).toBe(Date.parse('2024-05-01T20:00:14.700Z'));
    expect(read_timestamp('2024-05-01T20:00:14.5-0130')).toBe(Date.parse('2024-05-01T21:30:14.500Z'));
    expect(read_timestamp('2024-05-01T20:00:14')).toBe(new Date(2024, 4, 1, 20, 0, 14).getTime());
    expect(read_timestamp('2024-05-01 20:00:14.250')).toBe(Date.parse('2024-05-01T20:00:14.250Z'));
    for (const bad of ['', '  ', 'yesterday', '2024-13-01T00:00:00Z', '2024-02-30T00:00:00Z', '2024-05-01T20:00:14+02:00x']) expect(read_timestamp(bad)).toBeNull();
  });

  it('labels director commands in any case, records deaths by victim, and ignores statuses that are not enemy to player', () => {
    const r = parse_act_log(
      log(
        cast('20:00:00'),
        director('20:00:01', '4000000F'),
        director('20:00:02', '1234ABCD'),
        line('25', '20:00:03', ME, 'Me', BOSS, 'Boss'),
        line('25', '20:00:04', BOSS, 'Boss', ME, ''),
        line('26', '20:00:05', '0B2', 'Doom', '12.50', BOSS, 'Boss', ME, 'Me', '02'),
        line('26', '20:00:06', '0B3', 'Regen', '10', MATE, 'Mate', ME, 'Me', '00'),
        line('26', '20:00:07', '0B4', 'Haste', '10', BOSS, 'Boss', '40009999', 'Add', '00')
      )
    );
    expect(r.sync_points.map((s) => `${s.kind}:${s.label}:${s.confidence}`)).toEqual([
      'boss_cast_start:Boss starts X:high',
      'director:Fade In:medium',
      'director:Director 1234ABCD:medium',
      'death:Me defeated by Boss:high',
      'death:Boss defeated:medium',
      'status_gain:Me gains Doom:medium'
    ]);
    expect(r.markers.filter((m) => m.kind === 'death').map((m) => `${m.marker_type}:${m.confidence}`)).toEqual(['death:high', 'phase:medium']);
    expect(r.markers.find((m) => m.kind === 'status_gain')?.metadata).toEqual({ status_id: '0B2', duration_seconds: 12.5, stacks: '02' });
  });

  it('gives every line of an area ability its own records, and a failed countdown keeps the block', () => {
    const hits = Array.from({ length: 8 }, (_, i) => ability('20:00:01', 'Flood', '77', BOSS, 'Boss', `10A0B0D${i}`, `P${i}`));
    const r = parse_act_log(log(cast('20:00:00'), ...hits, director('20:00:10', '40000005'), countdown('20:00:12', 15, '01'), cast('20:00:14')));
    expect(r.markers.filter((m) => m.label === 'Flood')).toHaveLength(8);
    expect(r.sync_points.filter((s) => s.kind === 'countdown')).toEqual([expect.objectContaining({ label: 'Countdown', confidence: 'medium' })]);
    expect(r.markers.filter((m) => m.kind === 'countdown')).toEqual([]);
    expect(r.encounters).toHaveLength(1);
    // A started countdown lifts the block.
    const lifted = parse_act_log(log(cast('20:00:00'), director('20:00:10', '40000005'), countdown('20:00:12', 15), cast('20:00:14')));
    expect(lifted.encounters).toHaveLength(2);
  });

  it('fills zones from map lines within 60 s, reads combatants and the player', () => {
    const r = parse_act_log(
      log(
        line('02', '19:59:00', ` ${ME} `, ' Me Myself '),
        `261|${act_time('19:59:01')}|Add|${ME}|Job|24|Level|90|WorldID|73|Name`,
        line('261', '19:59:02', 'Remove', ME, 'Job', '1'),
        zone('20:00:00'),
        line('40', '20:01:00', '0', 'Region', 'Map', 'Place'),
        zone('20:10:00', '4A8', 'Other'),
        line('40', '20:11:00.001', '0', 'R2', 'M2', 'P2')
      )
    );
    expect(r.local_player).toEqual({ id: ME, name: 'Me Myself', world_id: '73', job_id: 24, level: 90, actor_type: 1 });
    expect(r.zone_changes.map((z) => [z.zone_name, z.region_name, z.map_name, z.place_name])).toEqual([
      ['The Arena', 'Region', 'Map', 'Place'],
      ['Other', null, null, null]
    ]);
  });

  it('takes the log’s own actor types over the id ranges', () => {
    const odd = '00E0000A';
    const r = parse_act_log(
      log(
        cast('20:00:00', 'X', '1', odd, 'Odd'), // not an enemy yet
        line('261', '20:00:01', 'Add', odd, 'Type', '2', 'Name', 'Odd'),
        cast('20:00:02', 'Y', '2', odd, 'Odd'),
        line('261', '20:00:03', 'Change', odd, 'Type', '1', 'Name', 'Odd'),
        cast('20:00:04', 'Z', '3', odd, 'Odd')
      )
    );
    expect(r.markers.filter((m) => m.kind === 'boss_cast_start').map((m) => m.label)).toEqual(['Y']);
  });

  it('lets unhandled lines time an encounter out, and counts an engage call with blanks around it', () => {
    const r = parse_act_log(log(engage('20:00:00', '  Engage!  '), cast('20:00:03'), idle('20:01:00'), idle('20:02:34')));
    expect(r.encounters[0]).toMatchObject({ started_at: at('20:00:00'), end_reason: 'gap_timeout', ended_at: at('20:00:03') });
  });
});
