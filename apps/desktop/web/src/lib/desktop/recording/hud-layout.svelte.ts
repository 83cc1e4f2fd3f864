/**
 * Where the recording HUD ends on screen (its bottom edge in viewport pixels, 0 without a HUD), so
 * the toast stack can start below it and never cover its controls.
 */
export const hudLayout = $state({ bottom: 0 });

/** The toast stack's top: its own 56 px, or 10 px below the HUD when that reaches further down. */
export function toastTop(hudBottom: number): number {
  return Math.max(56, hudBottom > 0 ? Math.ceil(hudBottom) + 10 : 0);
}
