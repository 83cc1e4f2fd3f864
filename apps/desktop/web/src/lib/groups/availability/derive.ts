/** Everything the availability screen draws, derived from the sheet, the viewer's zone and now. */
import { build_zone_timeline, resolve_local_time, zone_offset_minutes, type ZoneTimeline } from './timezones';
import { apply_exceptions, build_evening_grid, project_pattern, tally_cells, timeline_resolver, type SheetException } from './grid';
import { date_of_epoch_day, decode_pattern, epoch_day_of } from './pattern';
import { display_name, type SheetMember } from './types';
import { find_best_windows, missing_members, missing_sentence } from './windows';

export const FIRST_SLOT = 32;
export const ROW_COUNT = 20;
export const DAY_COUNT = 14;
const DAY_MS = 86_400_000;
const LOOKBACK_MS = 6 * 7 * DAY_MS + DAY_MS;
// Past the grid's last cell (today + 14 days, 02:00) and a day beyond it.
const AHEAD_MS = (DAY_COUNT + 3) * DAY_MS;

export function viewer_today(zone: string, now: number): string {
  return date_of_epoch_day(Math.floor((Math.floor(now / 60_000) + zone_offset_minutes(zone, now)) / 1440));
}

export function derive_sheet(o: { members: readonly SheetMember[]; exceptions: readonly SheetException[]; viewerZone: string; now: number }) {
  const today = viewer_today(o.viewerZone, o.now);
  const lastDate = date_of_epoch_day(epoch_day_of(today) + DAY_COUNT);
  // One timeline serves the chart's lookback, the chips and the grid's wall times, so the grid needs no formatting.
  // Started on a whole minute, so its breaks fall exactly on the minute the clocks change.
  const from = Math.floor((o.now - LOOKBACK_MS) / 60_000) * 60_000;
  const viewerTimeline = build_zone_timeline(o.viewerZone, from, o.now + AHEAD_MS);
  const grid = build_evening_grid({
    startDate: today,
    dayCount: DAY_COUNT,
    firstSlot: FIRST_SLOT,
    rowCount: ROW_COUNT,
    resolve: viewerTimeline ? timeline_resolver(viewerTimeline) : (y, mo, d, h, mi) => resolve_local_time(o.viewerZone, y, mo, d, h, mi)
  });
  const spanStart = grid.cells[0].utcMs - DAY_MS;
  const spanEnd = grid.cells[grid.cells.length - 1].utcMs + DAY_MS;
  const byZone = new Map<string, ZoneTimeline | null>();
  const timelines = o.members.map((m) => {
    if (!m.timezone) return null;
    if (!byZone.has(m.timezone)) byZone.set(m.timezone, build_zone_timeline(m.timezone, spanStart, spanEnd));
    return byZone.get(m.timezone) ?? null;
  });
  const projected = o.members.map((m, i) =>
    apply_exceptions(project_pattern({ pattern: decode_pattern(m.pattern), timeline: timelines[i], grid }), {
      exceptions: o.exceptions.filter((x) => x.user_id === m.user_id),
      timeline: timelines[i],
      grid
    })
  );
  const states = projected.map((p) => p.states);
  const tally = tally_cells(states, grid.cells.length);
  const windows = find_best_windows(tally, grid, { limit: 3 });
  const names = o.members.map(display_name);
  const sentences = windows.map((w) => missing_sentence(missing_members(states, names, grid, w), w.total));
  const exceptionColumns = new Set(projected.flatMap((p) => p.touched.map((i) => Math.floor(i / ROW_COUNT))));
  return { today, lastDate, viewerTimeline, grid, timelines, states, tally, windows, names, sentences, exceptionColumns };
}
