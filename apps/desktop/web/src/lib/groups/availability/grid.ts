/** The group's evenings in the viewer's zone, every member's week projected onto them from the
 * member's own zone, and the per-cell counts. Offsets come from prebuilt zone timelines, so a
 * projection costs no date formatting. */
import { offset_at, type ZoneTimeline } from './timezones';
import {
  Busy,
  calendar_of_epoch_day,
  date_of_epoch_day,
  epoch_day_of,
  Free,
  Maybe,
  SLOTS_PER_DAY,
  state_at,
  Unsaid,
  weekday_of,
  type SlotState,
  type WeekPattern
} from './pattern';
import type { SheetException } from '$lib/shared/api/records';
export type { SheetException };

const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;

export type Resolve = (year: number, month: number, day: number, hour: number, minute: number) => { instants: number[]; gap: boolean };

export interface GridColumn {
  date: string;
  weekdayMon0: number;
}
export interface GridCell {
  utcMs: number;
  exists: boolean;
  foldUtcMs: number | null;
}
export interface EveningGrid {
  columns: GridColumn[];
  rowCount: number;
  firstSlot: number;
  cells: GridCell[];
}

/** `resolve_local_time` read from a zone's prebuilt timeline instead of formatting: the same
 * candidates and checks, so gaps land after the jump and folds give both instants. */
export function timeline_resolver(timeline: ZoneTimeline): Resolve {
  return (year, month, day, hour, minute) => {
    const guess = Date.UTC(year, month - 1, day, hour, minute);
    const candidates = [...new Set([offset_at(timeline, guess), offset_at(timeline, guess - DAY_MS), offset_at(timeline, guess + DAY_MS)])];
    const accepted = [...new Set(candidates.filter((c) => offset_at(timeline, guess - c * MINUTE_MS) === c).map((c) => guess - c * MINUTE_MS))];
    if (accepted.length === 0) return { instants: [guess - Math.min(...candidates) * MINUTE_MS], gap: true };
    return { instants: accepted.sort((a, b) => a - b), gap: false };
  };
}

export function build_evening_grid(o: { startDate: string; dayCount: number; firstSlot: number; rowCount: number; resolve: Resolve }): EveningGrid {
  const e = epoch_day_of(o.startDate);
  const columns: GridColumn[] = [];
  const cells: GridCell[] = [];
  for (let d = 0; d < o.dayCount; d++) {
    columns.push({ date: date_of_epoch_day(e + d), weekdayMon0: weekday_of(e + d) });
    for (let x = 0; x < o.rowCount; x++) {
      const a = o.firstSlot + x;
      const { year, month, day } = calendar_of_epoch_day(e + d + Math.floor(a / SLOTS_PER_DAY));
      const s = a % SLOTS_PER_DAY;
      const r = o.resolve(year, month, day, Math.floor((s * 30) / 60), (s * 30) % 60);
      cells.push({ utcMs: r.instants[0], exists: !r.gap, foldUtcMs: r.instants.length > 1 ? r.instants[1] : null });
    }
  }
  return { columns, rowCount: o.rowCount, firstSlot: o.firstSlot, cells };
}

/** The member's local epoch day and slot at an instant; offsets off the half hour fall to the slot holding that time. */
export function local_slot(timeline: ZoneTimeline, t: number): { day: number; slot: number } {
  const m = Math.floor(t / MINUTE_MS) + offset_at(timeline, t);
  const day = Math.floor(m / 1440);
  return { day, slot: Math.floor((m - day * 1440) / 30) };
}

export function member_local_slots(grid: EveningGrid, timeline: ZoneTimeline): { day: number; slot: number }[] {
  return grid.cells.map((c) => local_slot(timeline, c.utcMs));
}

/** A repeated half hour counts with the more available of the two answers. */
const FOLD_RANK = [0, 3, 2, 1];

export function project_pattern(o: { pattern: WeekPattern; timeline: ZoneTimeline | null; grid: EveningGrid }): Uint8Array {
  const states = new Uint8Array(o.grid.cells.length);
  if (!o.timeline) return states;
  for (let i = 0; i < o.grid.cells.length; i++) {
    const cell = o.grid.cells[i];
    if (!cell.exists) continue;
    const first = local_slot(o.timeline, cell.utcMs);
    let v = state_at(o.pattern, weekday_of(first.day), first.slot);
    if (cell.foldUtcMs !== null) {
      const second = local_slot(o.timeline, cell.foldUtcMs);
      const w = state_at(o.pattern, weekday_of(second.day), second.slot);
      if (FOLD_RANK[w] > FOLD_RANK[v]) v = w;
    }
    states[i] = v;
  }
  return states;
}

const EXCEPTION_STATE: Record<string, SlotState> = { free: Free, maybe: Maybe, busy: Busy };

export function apply_exceptions(
  states: Uint8Array,
  o: { exceptions: readonly SheetException[]; timeline: ZoneTimeline | null; grid: EveningGrid }
): { states: Uint8Array; touched: number[] } {
  if (!o.timeline || o.exceptions.length === 0) return { states, touched: [] };
  const out = states.slice();
  const touched: number[] = [];
  const days = o.exceptions.map((x) => epoch_day_of(String(x.on_date)));
  for (let i = 0; i < o.grid.cells.length; i++) {
    const cell = o.grid.cells[i];
    if (!cell.exists) continue;
    const { day, slot } = local_slot(o.timeline, cell.utcMs);
    for (let k = 0; k < o.exceptions.length; k++) {
      const ex = o.exceptions[k];
      const x = (day - days[k]) * SLOTS_PER_DAY + slot;
      if (ex.start_slot <= x && x < ex.end_slot) {
        out[i] = Object.hasOwn(EXCEPTION_STATE, ex.state) ? EXCEPTION_STATE[ex.state] : Unsaid;
        touched.push(i);
        break;
      }
    }
  }
  return { states: out, touched };
}

export interface SlotTally {
  free: Uint8Array;
  maybe: Uint8Array;
  busy: Uint8Array;
  unknown: Uint8Array;
  total: number;
}

export function tally_cells(perMember: readonly Uint8Array[], cellCount: number): SlotTally {
  const t: SlotTally = {
    free: new Uint8Array(cellCount),
    maybe: new Uint8Array(cellCount),
    busy: new Uint8Array(cellCount),
    unknown: new Uint8Array(cellCount),
    total: perMember.length
  };
  for (const states of perMember) {
    for (let i = 0; i < cellCount; i++) {
      const v = states[i];
      if (v === Free) t.free[i]++;
      else if (v === Maybe) t.maybe[i]++;
      else if (v === Busy) t.busy[i]++;
      else t.unknown[i]++;
    }
  }
  return t;
}

export const nobody_said = (tally: SlotTally, i: number) => tally.total > 0 && tally.unknown[i] === tally.total;

export function free_shade(free: number, total: number): number {
  if (total <= 0 || free <= 0) return 0;
  if (free >= total) return 0.82;
  return 0.07 + (0.62 * free) / total;
}
