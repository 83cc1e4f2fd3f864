/** The read-only roster row of the session settings, and the job table the review workspace colours players by. */
import { member_display_name, type Member } from '$lib/shared/group-records';

export { member_display_name };

export const ROLE_ORDER: Readonly<Record<string, number>> = Object.freeze({ owner: 0, manager: 1, caller: 2, member: 3 });
// An unknown role sorts after every known one.
const rank = (role: string) => ROLE_ORDER[role] ?? Object.keys(ROLE_ORDER).length;

export function sort_members<M extends Member>(members: readonly M[]): M[] {
  return [...members].sort(
    (a, b) => rank(a.role) - rank(b.role) || member_display_name(a).localeCompare(member_display_name(b))
  );
}

export function initials_of(name: string | null | undefined): string {
  if (!name) return '··';
  const firsts = name
    .split(/\s+/)
    .filter((p) => p !== '')
    .map((p) => [...p][0]);
  if (firsts.length === 0) return '··';
  return firsts.slice(0, 2).join('').toUpperCase();
}

export type JobRole = 'tank' | 'heal' | 'dps' | 'unknown';

const TANKS = ['WAR', 'PLD', 'DRK', 'GNB'];
const HEALERS = ['WHM', 'SCH', 'AST', 'SGE'];
const MELEE = ['MNK', 'DRG', 'NIN', 'SAM', 'RPR', 'VPR'];
const RANGED = ['BRD', 'MCH', 'DNC'];
const CASTERS = ['BLM', 'SMN', 'RDM', 'PCT', 'BLU'];

export const JOB_COLORS: Readonly<Record<string, string>> = Object.freeze({
  WAR: '#c44b4b', PLD: '#5a8fc7', DRK: '#8a64a3', GNB: '#9a7950',
  WHM: '#e3c66d', SCH: '#7e8acb', AST: '#b07ecf', SGE: '#7fc99a',
  MNK: '#d4a14b', DRG: '#5871c3', NIN: '#c54a4a', SAM: '#d97757', RPR: '#86628a', VPR: '#5fb09f',
  BRD: '#9a8d4d', MCH: '#7fbfd6', DNC: '#f0a3c8',
  BLM: '#9a7bd9', SMN: '#c47844', RDM: '#d4546a', PCT: '#cf78b5', BLU: '#5fa3d6'
});

export function job_role_of(job: string | null | undefined): { role: JobRole; color: string } {
  if (!job) return { role: 'unknown', color: '#777' };
  const key = job.toUpperCase();
  const color = Object.hasOwn(JOB_COLORS, key) ? JOB_COLORS[key] : '#888';
  const role: JobRole = TANKS.includes(key) ? 'tank' : HEALERS.includes(key) ? 'heal' : [...MELEE, ...RANGED, ...CASTERS].includes(key) ? 'dps' : 'unknown';
  return { role, color };
}
