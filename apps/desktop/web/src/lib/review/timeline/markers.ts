/** Marker types, their labels, colours and glyphs, and the times the composer and scrubber use. */
import type { FightImportLink, ActImport, Marker } from '../types';
import { mmss } from '../stage/takes';
import { markerTypeLabel } from '$lib/shared/marker-tone';

export const GLYPH_TYPES = ['death', 'ability', 'phase', 'pull', 'wipe', 'clear'] as const;
export const isGlyphType = (t: string) => (GLYPH_TYPES as readonly string[]).includes(t);


/** Colour role names of the palette, as the legend shows them. */
export function glyphRole(type: string): string {
  switch (type) {
    case 'death':
      return 'mark-death';
    case 'ability':
      return 'mark-ability';
    case 'phase':
      return 'mark-phase';
    case 'pull':
      return 'mark-pull';
    case 'wipe':
      return 'mark-wipe';
    case 'clear':
      return 'mark-clear';
    default:
      return 'soft ink';
  }
}

const ROLE_VARS: Record<string, string> = {
  'mark-death': 'var(--lv-marker-death)',
  'mark-ability': 'var(--lv-marker-ability)',
  'mark-phase': 'var(--lv-marker-phase)',
  'mark-pull': 'var(--lv-marker-pull)',
  'mark-wipe': 'var(--lv-marker-wipe)',
  'mark-clear': 'var(--lv-marker-clear)',
  success: 'var(--lv-success)',
  accent: 'var(--lv-accent)',
  'soft ink': 'var(--lv-ink-soft)'
};
export const roleColor = (role: string) => ROLE_VARS[role] ?? ROLE_VARS['soft ink'];

export type PinTone = 'death' | 'phase' | 'wipe' | 'clear' | 'other';
const PIN_ROLES: Record<PinTone, string> = { death: 'mark-death', phase: 'accent', wipe: 'mark-wipe', clear: 'success', other: 'soft ink' };

/** Which of the scrubber's pin colours a marker type takes. */
export function pinTone(type: string): PinTone {
  return type === 'death' || type === 'phase' || type === 'wipe' || type === 'clear' ? type : 'other';
}

/** A scrubber pin's colour. */
export const pinColor = (type: string): string => roleColor(PIN_ROLES[pinTone(type)]);

/** A scrubber pin's hover text. */
export const pinTitle = (m: Marker): string => `${mmss(m.timestamp_ms / 1000)} · ${m.label}`;

/** Replaces the pins in `layer` with one per marker, placed on a span of `span` seconds. A session
 * can carry thousands of markers: the pins are built in one fragment and swapped in at once, outside
 * per-item component work. A pin's colour is a class (`tone-<pinTone>`), so that pins of one type
 * share their computed style and only the position is a style of the pin's own. */
export function drawPins(layer: HTMLElement, markers: readonly Marker[], span: number): void {
  const doc = layer.ownerDocument;
  const frag = doc.createDocumentFragment();
  for (const m of markers) {
    const pin = doc.createElement('span');
    pin.className = `pin tone-${pinTone(m.marker_type)}`;
    pin.setAttribute('data-testid', 'marker-pin');
    pin.style.left = `${(m.timestamp_ms / 1000 / span) * 100}%`;
    pin.title = pinTitle(m);
    frag.append(pin);
  }
  layer.replaceChildren(frag);
}

/** The playhead on the 100 ms grid, never below 0. */
export const composerTime = (playheadSec: number): number => Math.max(0, Math.round((playheadSec * 1000) / 100) * 100);
export const nudgeTime = (ms: number, by: number): number => Math.max(0, Math.round((ms + by) / 100) * 100);

/** A pointer at x over a track `width` wide, on a span of `span` seconds: whole seconds. */
export function seekSeconds(x: number, width: number, span: number): number {
  if (!(width > 0)) return 0;
  return Math.round((Math.max(0, Math.min(width, x)) / width) * span);
}

export const scrubSpan = (duration: number) => (duration > 0 ? duration : 1);

/** The game's types in order, then types found only on markers, each once. */
export function markerTypeList(gameTypes: string[], markers: Marker[]): string[] {
  const out: string[] = [];
  for (const t of [...gameTypes, ...markers.map((m) => m.marker_type)]) if (!out.includes(t)) out.push(t);
  return out;
}

export function markerActor(m: Marker): string {
  const md = m.metadata ?? {};
  for (const v of [md.target_name, md.actor_name, md.player_name, md.source_name]) if (typeof v === 'string' && v.trim() !== '') return v;
  return '—';
}

export const mayDeleteMarker = (m: Marker, canManage: boolean, viewerId: string | null | undefined) =>
  !m.act_import_id && (canManage || (!!viewerId && m.user_id === viewerId));

/** The row the playhead is on: the last visible marker at or before it. */
export function playheadRow(visible: Marker[], playheadSec: number): Marker | null {
  let hit: Marker | null = null;
  for (const m of visible) if (m.timestamp_ms <= playheadSec * 1000 + 1) hit = m;
  return hit;
}

export interface LogEntry {
  importId: string;
  label: string;
  importedAt: string;
  isPrimary: boolean;
  isNightDefault: boolean;
}

export function logEntries(fightId: string, imports: ActImport[], links: FightImportLink[], sessionPrimaryId: string | null | undefined): LogEntry[] {
  return links
    .filter((l) => l.fight_id === fightId)
    .map((l) => {
      const imp = imports.find((i) => i.id === l.act_import_id);
      return {
        importId: l.act_import_id,
        label: imp?.filename || 'Unknown log',
        importedAt: imp?.created_at ?? '',
        isPrimary: l.is_primary === true,
        isNightDefault: !!sessionPrimaryId && l.act_import_id === sessionPrimaryId
      };
    })
    .sort((a, b) => (a.importedAt < b.importedAt ? -1 : a.importedAt > b.importedAt ? 1 : 0));
}
