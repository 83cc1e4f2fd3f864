/** The archive's lists across every group: POVs, pulls with their totals, pulls with a report, and
 * one local day as a timeline. All reads; the filters are read before the path so a bad one is
 * refused on every library path. */
import { instant_ms } from './clock';
import type { LocalDatabase, LocalGroup, LocalRecord, LocalSession } from './database';
import { LocalModeError } from './errors';
import { read } from './values';
import type { FamilyHandler } from './routing';
import type { TimelineItem } from '$lib/shared/api/records';

export interface LibraryFilters {
  group_id: string;
  encounter_key: string;
  state: string;
  status: string;
  outcome: string;
  /** null when the key is absent. */
  uploaded: boolean | null;
  from: string;
  to: string;
  limit: number | null;
}

type Item = Record<string, unknown>;

export function read_library_filters(query: URLSearchParams): LibraryFilters {
  const text = (key: string) => query.get(key) ?? '';
  const outcome = text('outcome');
  if (outcome !== '' && outcome !== 'success') {
    throw new LocalModeError(400, `Unknown outcome '${outcome}'. The only outcome filter is 'success'.`);
  }
  let uploaded: boolean | null = null;
  if (query.has('uploaded')) {
    const value = text('uploaded');
    if (value !== 'true' && value !== 'false') throw new LocalModeError(400, `uploaded must be true or false, not '${value}'.`);
    uploaded = value === 'true';
  }
  const limitText = query.get('limit');
  const limitNumber = limitText === null || limitText.trim() === '' ? NaN : Number(limitText);
  return {
    group_id: text('group_id'),
    encounter_key: text('encounter_key'),
    state: text('state'),
    status: text('status'),
    outcome,
    uploaded,
    from: text('from'),
    to: text('to'),
    limit: Number.isFinite(limitNumber) ? limitNumber : null
  };
}

const field = (v: unknown) => (v === undefined ? null : v);

function sessions_by_id(db: LocalDatabase): Map<string, LocalSession> {
  return new Map(db.sessions.map((s) => [s.id, s]));
}

function success_statuses_by_group(db: LocalDatabase): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const g of db.groups as LocalGroup[]) {
    const game = db.games.find((x) => x.key === g.game_key);
    out.set(g.id, new Set(game?.capabilities?.success_statuses ?? []));
  }
  return out;
}

export function library_pull_items(db: LocalDatabase): Item[] {
  const sessions = sessions_by_id(db);
  const success = success_statuses_by_group(db);
  const out: Item[] = [];
  for (const p of db.pulls) {
    const session = sessions.get(p.session_id as string);
    if (!session) continue;
    const status = field(p.status);
    const wins = success.get(session.group_id);
    out.push({
      id: p.id,
      session_id: p.session_id,
      group_id: session.group_id,
      encounter_key: field(p.encounter_key),
      title: field(p.title),
      status,
      duration_ms: field(p.duration_ms),
      boss_hp_remaining_pct: field(p.boss_hp_remaining_pct),
      phase_reached_key: field(p.phase_reached_key),
      note: field(p.note),
      fflogs_report_id: field(p.fflogs_report_id),
      fflogs_fight_index: field(p.fflogs_fight_index),
      started_at: field(p.started_at),
      created_at: field(p.created_at),
      succeeded: typeof status === 'string' && status !== '' && wins !== undefined && wins.has(status),
      uploaded: false
    });
  }
  return out;
}

export function library_video_items(db: LocalDatabase): Item[] {
  const sessions = sessions_by_id(db);
  const pullEncounter = new Map(db.pulls.map((p) => [p.id as string, field(p.encounter_key)]));
  const out: Item[] = [];
  for (const v of db.videos) {
    const session = sessions.get(v.session_id as string);
    if (!session) continue;
    const fight = field(v.fight_id);
    out.push({
      id: v.id,
      session_id: v.session_id,
      group_id: session.group_id,
      fight_id: fight,
      player_name: field(v.player_name),
      file_size_bytes: field(v.file_size_bytes),
      duration_ms: field(v.duration_ms),
      state: field(v.state),
      captured_at: field(v.captured_at),
      created_at: field(v.created_at),
      encounter_key: typeof fight === 'string' && pullEncounter.has(fight) ? pullEncounter.get(fight) : null,
      take_of: field(v.take_of),
      take_index: typeof v.take_index === 'number' ? v.take_index : 0
    });
  }
  return out;
}

type Check = (item: Item) => boolean;

/** The item conditions actually given; each list of thousands pays only for what was asked. */
function item_checks(f: LibraryFilters): Check[] {
  const checks: Check[] = [];
  // Fixed property reads, not item[key], so each check stays a plain monomorphic load.
  const { group_id, encounter_key, state, status } = f;
  if (group_id !== '') checks.push((item) => item.group_id === group_id);
  if (encounter_key !== '') checks.push((item) => item.encounter_key === encounter_key);
  if (state !== '') checks.push((item) => item.state === state);
  if (status !== '') checks.push((item) => item.status === status);
  if (f.from !== '') {
    const from = instant_ms(f.from);
    checks.push((item) => instant_ms(item.created_at) >= from);
  }
  if (f.to !== '') {
    const to = instant_ms(f.to);
    checks.push((item) => instant_ms(item.created_at) <= to);
  }
  return checks;
}

export function item_filter(f: LibraryFilters): Check {
  return all_of(item_checks(f));
}

/** The item filter narrowed for pulls: to those with a report, that succeeded, by uploaded flag. */
export function pull_filter(f: LibraryFilters, parsesOnly: boolean): Check {
  const checks = item_checks(f);
  if (parsesOnly) checks.push((p) => typeof p.fflogs_report_id === 'string' && p.fflogs_report_id !== '');
  if (f.outcome === 'success') checks.push((p) => p.succeeded === true);
  if (f.uploaded !== null) {
    const want = f.uploaded;
    checks.push((p) => p.uploaded === want);
  }
  return all_of(checks);
}

/** One predicate of the checks; the short lists, the usual ones, are joined without a loop. */
function all_of(checks: Check[]): Check {
  const [a, b, c] = checks;
  switch (checks.length) {
    case 0:
      return () => true;
    case 1:
      return a;
    case 2:
      return (item) => a(item) && b(item);
    case 3:
      return (item) => a(item) && b(item) && c(item);
    default:
      return (item) => checks.every((check) => check(item));
  }
}

function filtered_pulls(db: LocalDatabase, f: LibraryFilters, parsesOnly: boolean): Item[] {
  return library_pull_items(db).filter(pull_filter(f, parsesOnly));
}

const start_of = (p: Item) => (p.started_at || p.created_at) as string | null;
const capture_of = (v: Item) => (v.captured_at || v.created_at) as string | null;

function newest_first(items: Item[], when: (i: Item) => unknown): Item[] {
  return items.sort((a, b) => instant_ms(when(b)) - instant_ms(when(a)));
}

function limited(items: Item[], f: LibraryFilters): Item[] {
  return f.limit !== null && f.limit > 0 ? items.slice(0, Math.floor(f.limit)) : items;
}

/** YYYY-MM-DD of an instant in this machine's time zone. */
function local_day(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const on_day = (at: unknown, day: string) => typeof at === 'string' && at !== '' && Number.isFinite(Date.parse(at)) && local_day(Date.parse(at)) === day;

export function library_timeline(db: LocalDatabase, f: LibraryFilters, date: string, now: number): TimelineItem[] {
  const dateMs = date === '' ? now : Date.parse(date);
  // An unreadable date names no day, so nothing falls on it. The timeline page names a day by its
  // 12:00 UTC, whose local date is a day later 12 hours or more east of UTC: that instant's UTC
  // date is the day meant, in every zone.
  const day = !Number.isFinite(dateMs) ? '' : dateMs % 86_400_000 === 43_200_000 ? new Date(dateMs).toISOString().slice(0, 10) : local_day(dateMs);
  const out: TimelineItem[] = [];
  for (const p of filtered_pulls(db, f, false)) {
    const at = start_of(p);
    if (!on_day(at, day)) continue;
    out.push({
      kind: 'pull',
      at: at as string,
      session_id: p.session_id as string,
      group_id: p.group_id as string,
      title: p.title as string | null,
      detail: (p.status || p.note || null) as string | null,
      ref_id: p.id as string
    });
  }
  for (const v of library_video_items(db).filter(item_filter(f))) {
    const at = capture_of(v);
    if (!on_day(at, day)) continue;
    out.push({
      kind: 'video',
      at: at as string,
      session_id: v.session_id as string,
      group_id: v.group_id as string,
      title: v.player_name as string | null,
      detail: v.state as string | null,
      ref_id: v.id as string
    });
  }
  const sessions = sessions_by_id(db);
  for (const c of db.comments as LocalRecord[]) {
    const session = sessions.get(c.session_id as string);
    if (!session || !on_day(c.created_at, day)) continue;
    if (f.group_id !== '' && f.group_id !== session.group_id) continue;
    out.push({
      kind: 'comment',
      at: c.created_at as string,
      session_id: session.id,
      group_id: session.group_id,
      title: 'Comment',
      detail: field(c.body) as string | null,
      ref_id: c.id as string
    });
  }
  // A stable sort keeps pulls, then POVs, then comments at one instant.
  return out.sort((a, b) => instant_ms(a.at) - instant_ms(b.at));
}

export const library_family: FamilyHandler = (db, req, ctx) => {
  if (req.method !== 'GET') throw new LocalModeError(405, 'Library is read-only locally.');
  const f = read_library_filters(req.query);
  const [, second, third] = req.segments;
  if (second === 'videos' && req.segments.length === 2) {
    return read(limited(newest_first(library_video_items(db).filter(item_filter(f)), capture_of), f));
  }
  if (second === 'pulls' && third === 'totals' && req.segments.length === 3) {
    const pulls = filtered_pulls(db, f, false);
    const duration = pulls.reduce((sum, p) => sum + (typeof p.duration_ms === 'number' && Number.isFinite(p.duration_ms) ? p.duration_ms : 0), 0);
    return read({ count: pulls.length, duration_ms: duration });
  }
  if (second === 'pulls') return read(limited(newest_first(filtered_pulls(db, f, false), start_of), f));
  if (second === 'parses' && req.segments.length === 2) return read(limited(newest_first(filtered_pulls(db, f, true), start_of), f));
  if (second === 'timeline' && req.segments.length === 2) return read(library_timeline(db, f, req.query.get('date') ?? '', ctx.now()));
  throw new LocalModeError(404, 'Library endpoint not implemented locally.');
};
