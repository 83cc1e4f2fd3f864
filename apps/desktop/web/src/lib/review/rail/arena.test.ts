import { describe, expect, it } from 'vitest';
import { activeMechanics, arenaActors, BOSS_COLOR, drawTrails, mechanicPhase, nearestMarkers, phaseLabelAt, positionAt, tokenText } from './arena';
import type { Marker } from '../types';
import { memberColor } from '../stage/takes';

const s = (actor_id: string, t: number, x: number, y: number, over: Record<string, unknown> = {}) => ({ actor_id, actor_name: actor_id, fight_offset_ms: t, x, y, ...over });

describe('arena replay', () => {
  it('holds the ends and interpolates between samples', () => {
    const samples = [s('a', 1_000, 10, 10), s('a', 3_000, 30, 50), s('a', 3_000, 90, 90)];
    expect(positionAt(samples, 0)).toEqual({ x: 10, y: 10 });
    expect(positionAt(samples, 2_000)).toEqual({ x: 20, y: 30 });
    expect(positionAt(samples, 60_000)).toEqual({ x: 90, y: 90 });
    expect(positionAt([], 5)).toEqual({ x: 50, y: 50 });
  });

  it('colours and keys actors from the roster and their first upload', () => {
    const members = [{ user_id: 'u1', character_name: 'WAR' }];
    const videos = [{ id: 'v1', uploader_id: 'u1', take_of: null }] as never[];
    const actors = arenaActors(
      [s('b', 5, 1, 1, { actor_kind: 'boss', actor_name: 'Boss' }), s('w', 0, 1, 1, { actor_name: 'war' }), s('x', 0, 1, 1, { actor_name: 'Nobody' })],
      members,
      videos,
      { WAR: 12 }
    );
    expect(actors.map((a) => [a.actorId, a.kind, a.color, a.key, a.deathAt])).toEqual([
      ['b', 'boss', BOSS_COLOR, 'b', null],
      ['w', 'player', memberColor('WAR').color, 'v1', 12],
      ['x', 'player', '#888', 'x', null]
    ]);
    expect(tokenText(actors[1], 11)).toBe('WAR');
    expect(tokenText(actors[1], 13)).toBe('✕');
  });

  it('draws each trail through 25 points from the start to the playhead, the active one stronger', () => {
    const actors = arenaActors([s('a', 0, 0, 0), s('a', 24_000, 48, 24), s('b', 0, 10, 10), s('b', 24_000, 10, 10)], [], [], {});
    actors.push({ ...actors[1], actorId: 'none', key: 'none', samples: [] });
    const log: unknown[][] = [];
    const pen = {
      strokeStyle: '' as string,
      globalAlpha: 1,
      lineWidth: 1,
      setTransform: (...a: unknown[]) => log.push(['scale', a[0], a[3]]),
      beginPath: () => log.push(['begin', pen.strokeStyle, pen.globalAlpha, pen.lineWidth]),
      moveTo: (x: number, y: number) => log.push(['move', x, y]),
      lineTo: (x: number, y: number) => log.push(['line', x, y]),
      stroke: () => log.push(['stroke'])
    };
    drawTrails(pen as never, actors, 12_000, 'a', 3);
    expect(log[0]).toEqual(['scale', 3, 3]);
    const begins = log.filter((e) => e[0] === 'begin');
    expect(begins).toEqual([
      ['begin', '#888', 0.7, 0.5],
      ['begin', '#888', 0.18, 0.5]
    ]);
    // Actor a at 12 s × k / 24: k / 2 s along a line of 2 % per second across and 1 % down.
    const a = log.slice(2, 2 + 25);
    expect(a[0]).toEqual(['move', 0, 0]);
    expect(a[1]).toEqual(['line', 1, 0.5]);
    expect(a[24]).toEqual(['line', 24, 12]);
    expect(log.filter((e) => e[0] === 'stroke')).toHaveLength(2);
  });

  it('runs a splat from full to faded and only while it is active', () => {
    const splat = { id: 'm', mechanic_kind: 'splat', fight_offset_ms: 10_000, duration_ms: 2_000 };
    expect(mechanicPhase(splat, 10)).toEqual({ q: 0, i: 1 });
    expect(mechanicPhase(splat, 12)).toEqual({ q: 1, i: 0 });
    expect(activeMechanics([splat], 9_999)).toEqual([]);
    expect(activeMechanics([splat], 12_000)).toEqual([splat]);
  });

  it('names the phase under the playhead in equal parts', () => {
    const enc = { phase_definitions: [{ name: 'P1' }, { name: 'P2' }] };
    expect(phaseLabelAt(enc, 100, 49)).toBe('P1');
    expect(phaseLabelAt(enc, 100, 50)).toBe('P2');
    expect(phaseLabelAt(enc, 100, 500)).toBe('P2');
    expect(phaseLabelAt(enc, 0, 5)).toBe('');
    expect(phaseLabelAt(null, 100, 5)).toBe('');
  });

  it('lists the six markers nearest the playhead in time order', () => {
    const markers = Array.from({ length: 10 }, (_, i) => ({ id: `m${i}`, timestamp_ms: i * 10_000, marker_type: 'death', label: '' })) as Marker[];
    expect(nearestMarkers(markers, 52).map((m) => m.id)).toEqual(['m3', 'm4', 'm5', 'm6', 'm7', 'm8']);
  });
});
