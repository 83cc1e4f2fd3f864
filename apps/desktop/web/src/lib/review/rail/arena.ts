/** The rail's pure rules: the markers nearest the playhead and the arena's actors, positions and mechanics. */
import type { MemberName } from '$lib/shared/group-records';
import type { Marker, MechanicEvent, PositionSample, Video } from '../types';
import { memberColor } from '../stage/takes';
import { takeRoot } from '$lib/shared/placement';

export function nearestMarkers(markers: Marker[], playheadSec: number, count = 6): Marker[] {
  return [...markers]
    .sort((a, b) => Math.abs(a.timestamp_ms / 1000 - playheadSec) - Math.abs(b.timestamp_ms / 1000 - playheadSec))
    .slice(0, count)
    .sort((a, b) => a.timestamp_ms - b.timestamp_ms);
}

export function nearDotColor(type: string): string {
  switch (type) {
    case 'death':
      return 'var(--lv-marker-death)';
    case 'phase':
      return 'var(--lv-accent)';
    case 'wipe':
      return 'var(--lv-marker-wipe)';
    case 'clear':
      return 'var(--lv-marker-clear)';
    default:
      return 'var(--lv-ink-soft)';
  }
}

export interface ArenaActor {
  actorId: string;
  label: string;
  kind: 'boss' | 'player';
  color: string;
  key: string;
  deathAt: number | null;
  samples: PositionSample[];
}

export const BOSS_COLOR = 'oklch(0.74 0.18 25)';

/** One actor per distinct id, in order of first appearance, with its samples in time order. */
export function arenaActors(
  positions: PositionSample[],
  members: MemberName[],
  videos: Video[],
  deathAtByLabel: Record<string, number | null | undefined>
): ArenaActor[] {
  const byId = new Map<string, ArenaActor>();
  for (const s of positions) {
    if (!s || typeof s.actor_id !== 'string') continue;
    let a = byId.get(s.actor_id);
    if (!a) {
      const name = String(s.actor_name ?? '');
      const kind = s.actor_kind === 'boss' ? 'boss' : 'player';
      const member = members.find((m) => (m.character_name ?? '').toLowerCase() === name.toLowerCase() && name !== '');
      const color = member ? memberColor(member.character_name).color : kind === 'boss' ? BOSS_COLOR : '#888';
      const first = member ? videos.find((v) => v.uploader_id === member.user_id) : undefined;
      const memberLabel = member ? member.character_name?.trim() || member.username || 'POV' : null;
      a = {
        actorId: s.actor_id,
        label: name,
        kind,
        color,
        key: first ? takeRoot(first) : s.actor_id,
        deathAt: kind === 'player' && memberLabel ? (deathAtByLabel[memberLabel] ?? null) : null,
        samples: []
      };
      byId.set(s.actor_id, a);
    }
    // Plain copies: the page's reactive rows would make every frame's lookups go through proxies.
    a.samples.push({ actor_id: s.actor_id, fight_offset_ms: Number(s.fight_offset_ms), x: Number(s.x), y: Number(s.y) });
  }
  for (const a of byId.values()) a.samples.sort((x, y) => x.fight_offset_ms - y.fight_offset_ms);
  return [...byId.values()];
}

/** Where an actor stands at t ms: held at the ends, linear in between. */
export function positionAt(samples: PositionSample[], t: number): { x: number; y: number } {
  if (samples.length === 0) return { x: 50, y: 50 };
  if (t <= samples[0].fight_offset_ms) return { x: samples[0].x, y: samples[0].y };
  const last = samples[samples.length - 1];
  if (t >= last.fight_offset_ms) return { x: last.x, y: last.y };
  let lo = 0;
  let hi = samples.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].fight_offset_ms <= t) lo = mid;
    else hi = mid;
  }
  const a = samples[lo];
  const b = samples[hi];
  const span = b.fight_offset_ms - a.fight_offset_ms;
  if (span <= 0) return { x: a.x, y: a.y };
  const f = (t - a.fight_offset_ms) / span;
  return { x: a.x + (b.x - a.x) * f, y: a.y + (b.y - a.y) * f };
}

/** The canvas calls the trail drawing uses; a 2D context has them, and a test can record them. */
export type TrailPen = Pick<CanvasRenderingContext2D, 'beginPath' | 'moveTo' | 'lineTo' | 'stroke' | 'setTransform'> & {
  strokeStyle: CanvasRenderingContext2D['strokeStyle'];
  globalAlpha: number;
  lineWidth: number;
};

export const TRAIL_POINTS = 25;

/** Each actor's trail at t ms: a polyline through its positions at t·k/24, k = 0…24, in field percent
 * scaled by `scale` pixels per percent. */
export function drawTrails(pen: TrailPen, actors: ArenaActor[], t: number, activeKey: string, scale: number): void {
  pen.setTransform(scale, 0, 0, scale, 0, 0);
  pen.lineWidth = 0.5;
  for (const a of actors) {
    if (a.samples.length === 0) continue;
    pen.strokeStyle = a.color;
    pen.globalAlpha = a.key === activeKey ? 0.7 : 0.18;
    pen.beginPath();
    for (let k = 0; k < TRAIL_POINTS; k++) {
      const p = positionAt(a.samples, (t * k) / (TRAIL_POINTS - 1));
      if (k === 0) pen.moveTo(p.x, p.y);
      else pen.lineTo(p.x, p.y);
    }
    pen.stroke();
  }
}

export function tokenSize(a: ArenaActor, activeKey: string): number {
  return a.kind === 'boss' ? 36 : a.key === activeKey ? 22 : 18;
}
export function tokenText(a: ArenaActor, playheadSec: number): string {
  if (a.deathAt !== null && playheadSec > a.deathAt) return '✕';
  return a.label.slice(0, 4).toUpperCase();
}
export const tokenFont = (size: number) => (size >= 30 ? 9 : size >= 20 ? 8 : 7);

export function activeMechanics(events: MechanicEvent[], tMs: number): MechanicEvent[] {
  return events.filter((e) => e.fight_offset_ms <= tMs && tMs <= e.fight_offset_ms + (Number(e.duration_ms) || 0));
}

/** Progress q in [0, 1] and intensity i of a mechanic at the playhead. */
export function mechanicPhase(e: MechanicEvent, playheadSec: number): { q: number; i: number } {
  const elapsed = playheadSec - e.fight_offset_ms / 1000;
  const d = Math.max(0.01, (Number(e.duration_ms) || 0) / 1000);
  const q = Math.min(1, Math.max(0, elapsed / d));
  const i = e.mechanic_kind === 'splat' ? Math.max(0, 1 - q) : e.mechanic_kind === 'enrage' ? 0.5 + 0.4 * Math.sin(q * 6 * Math.PI) * 0.5 + 0.2 : 1;
  return { q, i };
}

/** The phase under the playhead: the definitions split the segment into equal parts. */
export function phaseLabelAt(encounter: { phase_definitions?: { name: string }[] | null } | null, duration: number, playhead: number): string {
  const defs = encounter?.phase_definitions ?? [];
  if (defs.length === 0 || !(duration > 0)) return '';
  const i = Math.min(defs.length - 1, Math.max(0, Math.floor((playhead / duration) * defs.length)));
  return defs[i].name;
}
