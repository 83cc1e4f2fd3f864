/** The archive lists' rules: filters and their queries, the totals line, row cells, where a row
 * opens, and the timeline's day arithmetic and texts. Pure, so the pages only wire them up. */
import { formatByteSize, formatDuration, relativeTime } from '$lib/shared/format';
import { capitalise, vocabulary_of, type Game } from '$lib/shared/vocabulary';
import type { LibraryPullItem, PullTotals, TimelineItem } from '$lib/shared/api/records';
import type { Upload } from '$lib/shared/api/records';

export type ArchiveFilter = 'all' | 'success' | 'uploaded';

export const ARCHIVE_FILTERS: readonly { value: ArchiveFilter; label: string }[] = [
  { value: 'all', label: 'All' },
  { value: 'success', label: 'Successes' },
  { value: 'uploaded', label: 'Uploaded' }
];

export const ARCHIVE_PAGE_SIZE = 200;

export function archive_filter_query(filter: ArchiveFilter): Record<string, string> {
  if (filter === 'success') return { outcome: 'success' };
  if (filter === 'uploaded') return { uploaded: 'true' };
  return {};
}

const thousands = (n: number) => Math.round(n).toLocaleString('en-US');

export function archive_totals_text(totals: PullTotals | null | undefined, shown: number): string {
  if (!totals) return '';
  const count = Number(totals.count) || 0;
  const noun = count === 1 ? 'attempt' : 'attempts';
  const head = shown < count ? `Showing ${thousands(shown)} of ${thousands(count)} ${noun}` : `${thousands(count)} ${noun}`;
  return `${head} · ${formatDuration(Number(totals.duration_ms) || 0)}`;
}

export function filter_label(filter: ArchiveFilter): string {
  return ARCHIVE_FILTERS.find((f) => f.value === filter)?.label ?? '';
}

export function archive_empty_text(filter: ArchiveFilter): { title: string; body: string } | null {
  if (filter === 'all') return null;
  return { title: `Nothing under ${filter_label(filter)}`, body: 'Switch to All to see every one.' };
}

const DASH = '—';

export function length_text(ms: number | null | undefined): string {
  return typeof ms === 'number' && Number.isFinite(ms) && ms !== 0 ? formatDuration(ms) : DASH;
}

export function result_text(status: string | null | undefined): string {
  return status ? status.toUpperCase() : DASH;
}

export function size_cell_text(bytes: number | null | undefined): string {
  return formatByteSize(bytes, { units: ['M', 'G'], decimals: { M: 0 }, empty: DASH });
}

export function pull_when_text(pull: Pick<LibraryPullItem, 'started_at' | 'created_at'>, now?: number): string {
  return relativeTime(pull.started_at ?? pull.created_at, now);
}

export function video_when_text(video: Pick<Upload, 'captured_at' | 'created_at'>, now?: number): string {
  return relativeTime(video.captured_at ?? video.created_at, now);
}

/** The tag cell of an attempt: the given tag, else where it lives; highlighted as asked, else when uploaded. */
export function pull_tag(pull: Pick<LibraryPullItem, 'uploaded'>, tag?: string, tagActive?: boolean): { text: string; active: boolean } {
  return { text: tag ?? (pull.uploaded ? 'Uploaded' : 'Local'), active: tagActive ?? pull.uploaded === true };
}

/** The parses page's tag: the fight's number in its report (the first when none is stored). */
export function parse_tag(pull: Pick<LibraryPullItem, 'fflogs_report_id' | 'fflogs_fight_index'>): { text: string; active: boolean } {
  if (!pull.fflogs_report_id) return { text: DASH, active: false };
  return { text: `#${pull.fflogs_fight_index ?? 1}`, active: true };
}

const session_base = (groupId: string, sessionId: string) =>
  `/static/${encodeURIComponent(groupId)}/session/${encodeURIComponent(sessionId)}`;

export function pull_href(pull: Pick<LibraryPullItem, 'id' | 'group_id' | 'session_id'>): string {
  return `${session_base(pull.group_id, pull.session_id)}?pull=${encodeURIComponent(pull.id)}`;
}

export function video_href(video: Pick<Upload, 'id' | 'group_id' | 'session_id' | 'fight_id'>): string {
  const pull = video.fight_id ? `&pull=${encodeURIComponent(video.fight_id)}` : '';
  return `${session_base(video.group_id, video.session_id)}?pov=${encodeURIComponent(video.id)}${pull}`;
}

export function timeline_href(entry: Pick<TimelineItem, 'kind' | 'group_id' | 'session_id' | 'ref_id'>): string {
  const base = session_base(entry.group_id, entry.session_id);
  if (entry.kind === 'video') return `${base}?pov=${encodeURIComponent(entry.ref_id)}`;
  if (entry.kind === 'pull') return `${base}?pull=${encodeURIComponent(entry.ref_id)}`;
  return base;
}

/**
 * Drops replies that a later load has overtaken: `begin` hands out a ticket, `current` says whether
 * it is still the newest.
 */
export class LatestOnly {
  #counter = 0;
  begin(): number {
    return ++this.#counter;
  }
  current(ticket: number): boolean {
    return ticket === this.#counter;
  }
}

// --- timeline days -------------------------------------------------------------------------------

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function day_of(date: Date): string {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function today(now: number = Date.now()): string {
  return day_of(new Date(now));
}

/** Local midnight of a YYYY-MM-DD day; null for a text that names no date. */
export function parse_day(day: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date;
}

/** The day `delta` calendar days away; an unreadable day stays as it is. */
export function shift_day(day: string, delta: number): string {
  const date = parse_day(day);
  if (!date) return day;
  date.setDate(date.getDate() + delta);
  return day_of(date);
}

/** The instant sent for a day: 12:00 UTC on that calendar date, the same whatever the viewer's zone. */
export function day_query_instant(day: string): string | null {
  const date = parse_day(day);
  if (!date) return null;
  return new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate(), 12)).toISOString();
}

export function day_title(day: string, locale?: string): string {
  const date = parse_day(day);
  if (!date) return '';
  const weekday = date.toLocaleDateString(locale, { weekday: 'long' });
  const month = date.toLocaleDateString(locale, { month: 'short' });
  return `${weekday} · ${month} ${date.getDate()}`;
}

export function timeline_subtitle(loading: boolean, count: number): string {
  if (loading) return '';
  if (count === 0) return 'Nothing on this day';
  return `${count} event${count === 1 ? '' : 's'} on this day`;
}

export function entry_time(at: string | null | undefined): string {
  const ms = typeof at === 'string' ? Date.parse(at) : NaN;
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function newest_first(entries: readonly TimelineItem[]): TimelineItem[] {
  const ms = (e: TimelineItem) => {
    const t = Date.parse(e.at);
    return Number.isFinite(t) ? t : -Infinity;
  };
  return [...entries].sort((a, b) => ms(b) - ms(a));
}

export type KindTone = 'danger' | 'crystal' | 'success' | 'dim';

export function kind_style(kind: string, segmentNoun: string): { label: string; tone: KindTone } {
  if (kind === 'pull') return { label: capitalise(segmentNoun), tone: 'danger' };
  if (kind === 'video') return { label: 'Upload', tone: 'crystal' };
  if (kind === 'comment') return { label: 'Note', tone: 'success' };
  return { label: 'Event', tone: 'dim' };
}

/** The segment noun of a group's game, "segment" when the group is not among the viewer's. */
export function segment_noun_of(groups: readonly { id: string; game?: Game | null }[], groupId: string): string {
  const group = groups.find((g) => g.id === groupId);
  const noun = group ? vocabulary_of(group.game ?? null).segment?.trim() : '';
  return noun || 'segment';
}

export function failure_text(err: unknown, fallback: string): string {
  const message = err instanceof Error ? err.message : typeof (err as { message?: unknown })?.message === 'string' ? (err as { message: string }).message : '';
  return message.trim() ? message : fallback;
}
