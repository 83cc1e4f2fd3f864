/** The review stage's keys: F toggles fullscreen, Esc leaves it. */
import { StageFullscreen } from './fullscreen.svelte';

function typing(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.isContentEditable;
}

/** Handles a window key press; nothing happens while typing, with a modifier held, or when `blocked`. */
export function onStageKey(e: KeyboardEvent, blocked: boolean): void {
  if (blocked || e.ctrlKey || e.metaKey || e.altKey || typing(e.target)) return;
  if (e.key === 'Escape' && StageFullscreen.active) StageFullscreen.exit();
  else if (e.key === 'f' || e.key === 'F') StageFullscreen.toggle();
}
