/** The sheet as the service answers it. */
import type { SheetException } from './grid';
import type { SheetMember, AvailabilitySheet } from '$lib/shared/api/records';
export type { SheetMember, AvailabilitySheet };

export const display_name = (m: { character_name: string | null; username: string }) =>
  (typeof m.character_name === 'string' && m.character_name.trim()) || m.username;
