/** Texts of the invitations addressed to the viewer. */
import type { IncomingInvite } from '$lib/shared/api/records';
export type { IncomingInvite };

export function waiting_count_text(invites: readonly unknown[]): string {
  return invites.length === 0 ? 'None waiting' : `${invites.length} waiting`;
}

/** "XIV" and "CS2" for the known games, else the key's first four characters in capitals. */
export function game_tag(gameKey: string | null | undefined): string {
  if (gameKey === 'ffxiv') return 'XIV';
  if (gameKey === 'cs2') return 'CS2';
  return Array.from(String(gameKey ?? '')).slice(0, 4).join('').toUpperCase();
}

export const COPIED_MS = 1400;
