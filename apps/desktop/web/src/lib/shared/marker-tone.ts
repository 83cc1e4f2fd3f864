/** The colour and the label of a marker type, the same wherever a marker is drawn: the hotkey feed, the review timeline, the segment editor. */
import { keyLabel } from './vocabulary';

const NAMED_TONES: Record<string, string> = {
  death: 'var(--lv-marker-death)',
  wipe: 'var(--lv-marker-wipe)',
  clear: 'var(--lv-success)',
  phase: 'var(--lv-marker-phase)',
  ability: 'var(--lv-marker-ability)',
  pull: 'var(--lv-marker-pull)',
  // By its hash "custom" would take the phase colour, and the two sit side by side in every game.
  custom: 'var(--lv-ink-soft)'
};
const TONE_ROTATION = [
  'var(--lv-marker-ability)',
  'var(--lv-marker-phase)',
  'var(--lv-marker-pull)',
  'var(--lv-success)',
  'var(--lv-marker-wipe)',
  'var(--lv-ink-soft)'
];

/** The colour of a marker type; other types keep a stable colour from a hash of their name. */
export function markerTone(type: string): string {
  if (Object.hasOwn(NAMED_TONES, type)) return NAMED_TONES[type];
  let h = 0;
  for (let i = 0; i < type.length; i++) h = (Math.imul(h, 31) + type.charCodeAt(i)) >>> 0;
  return TONE_ROTATION[h % TONE_ROTATION.length];
}

/** The label of a marker type: the hotkeys' own words for it (see `keyLabel`). */
export function markerTypeLabel(type: string): string {
  return keyLabel(type);
}
