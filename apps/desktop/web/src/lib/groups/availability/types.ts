/** The sheet as the service answers it. */
import type { SheetException } from './grid';

export interface SheetMember {
  user_id: string;
  username: string;
  character_name: string | null;
  role: string;
  timezone: string | null;
  pattern: string | null;
  pattern_updated_at: string | null;
}
export interface AvailabilitySheet {
  from?: string;
  to?: string;
  members: SheetMember[];
  exceptions: SheetException[];
}

export const display_name = (m: { character_name: string | null; username: string }) =>
  (typeof m.character_name === 'string' && m.character_name.trim()) || m.username;
