/** The review stage's keys: F toggles fullscreen, Esc leaves it. */
import { from_text_entry } from '../segment-editor/screen';
import { StageFullscreen } from './fullscreen.svelte';

/** Handles a window key press; nothing happens while typing, with a modifier held, or when `blocked`. */
export function onStageKey(e: KeyboardEvent, blocked: boolean): void {
  if (blocked || e.ctrlKey || e.metaKey || e.altKey || from_text_entry(e.target)) return;
  if (e.key === 'Escape' && StageFullscreen.active) StageFullscreen.exit();
  else if (e.key === 'f' || e.key === 'F') StageFullscreen.toggle();
}
