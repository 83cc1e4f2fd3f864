/** The texts that describe a group, and choosing the active one. */
import { formatByteSize, sessionCounts, type Session } from './format';
import { capitalise, vocabulary_of, type Game, type GameVocabulary } from './vocabulary';
import type { Group } from './stores/groups.svelte';

/** None for an empty list; else the wanted group, else the stored one, else the first. */
export function pickGroup<G extends { id: string }>(groups: G[], wanted?: string | null, stored?: string | null): G | null {
  if (groups.length === 0) return null;
  return (
    (wanted ? groups.find((g) => g.id === wanted) : undefined) ??
    (stored ? groups.find((g) => g.id === stored) : undefined) ??
    groups[0]
  );
}

/** Terabytes from 10^12 bytes (one decimal unless whole), else whole gigabytes. */
export function formatStorageBytes(bytes: number | null | undefined): string {
  return formatByteSize(Number(bytes), { units: ['G', 'T'], decimals: { G: 0 }, trim: true });
}

/** The key in capitals when it is short and plain ("FFXIV"), else the game's display name. */
export function gameTag(game: Game | null | undefined): string {
  if (!game) return '';
  if (typeof game.key === 'string' && /^[a-z0-9]{1,5}$/.test(game.key)) return game.key.toUpperCase();
  return game.display_name ?? '';
}

const groupLabelOf = (game: Game | null | undefined) => game?.group_label || 'Roster';

export function kindLabel(game: Game | null | undefined): string {
  const tag = gameTag(game);
  return tag ? `${groupLabelOf(game)} · ${tag}` : groupLabelOf(game);
}

export function kindLabelLong(game: Game | null | undefined): string {
  const name = game?.display_name;
  return name ? `${groupLabelOf(game)} · ${name}` : groupLabelOf(game);
}
export const group_eyebrow = (group: Group | null | undefined) => kindLabelLong(group?.game ?? null);

export function roleLabel(role: string | null | undefined, vocabulary?: GameVocabulary | null): string {
  if (role === 'owner') return 'Owner';
  if (role === 'manager') return 'Manager';
  if (role === 'caller') return capitalise((vocabulary ?? vocabulary_of(null)).caller);
  return 'Member';
}

function storagePart(group: Group): string | null {
  const limit = Number(group.storage_limit_bytes ?? 0);
  if (!(limit > 0)) return null;
  return `${formatStorageBytes(group.storage_used_bytes ?? 0)} / ${formatStorageBytes(limit)}`;
}

export function groupSubtitle(group: Group, opts: { storage?: boolean } = {}): string {
  const parts = [groupLabelOf(group.game), roleLabel(group.role, vocabulary_of(group.game))];
  const storage = opts.storage === false ? null : storagePart(group);
  if (storage) parts.push(storage);
  return parts.join(' · ');
}

export function groupStats(group: Group): string {
  const n = Number(group.member_count ?? 0);
  const parts = [`${n} ${n === 1 ? 'member' : 'members'}`];
  const storage = storagePart(group);
  if (storage) parts.push(`${storage} used`);
  parts.push(group.role === 'owner' ? "you're the owner" : `you're a ${roleLabel(group.role, vocabulary_of(group.game)).toLowerCase()}`);
  return parts.join(' · ');
}

export function groupInitial(name: string | null | undefined): string {
  const t = (name ?? '').trim();
  if (!t) return '?';
  return String.fromCodePoint(t.codePointAt(0)!).toUpperCase();
}

/** "3 nights · 1 in progress · 2 recording now …", or "No nights yet". */
export function sessionsSummary(
  sessions: Session[],
  now: number,
  vocabulary: GameVocabulary,
  recordingNow = 0
): string {
  const rec = recordingNow > 0 ? ` · ${recordingNow} recording now` : '';
  if (sessions.length === 0) return `No ${vocabulary.session_plural} yet${rec}`;
  const { inProgress, idle, upcoming, needsSync } = sessionCounts(sessions, now);
  const n = sessions.length;
  const parts = [`${n} ${n === 1 ? vocabulary.session : vocabulary.session_plural}`];
  if (inProgress) parts.push(`${inProgress} in progress`);
  if (idle) parts.push(`${idle} idle`);
  if (recordingNow > 0) parts.push(`${recordingNow} recording now`);
  if (upcoming) parts.push(`${upcoming} upcoming`);
  if (needsSync) parts.push(`${needsSync} ${needsSync === 1 ? 'needs' : 'need'} sync`);
  return parts.join(' · ');
}

/** The path with the query key `group` set to the id. */
export function groupLink(path: string, groupId: string): string {
  return `${path}${path.includes('?') ? '&' : '?'}group=${encodeURIComponent(groupId)}`;
}

/** A link that switches to the target group, or null when it is the current one. */
export function groupSwitchLink(path: string, target: string, current: string | null | undefined): string | null {
  return target === current ? null : groupLink(path, target);
}

export function defaultGameKey(games: Game[]): string {
  if (games.some((g) => g.key === 'generic')) return 'generic';
  return games[0]?.key ?? '';
}
