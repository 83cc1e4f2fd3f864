/** Best windows: per evening, the longest run of rows with the same, largest free count. */
import type { EveningGrid, SlotTally } from './grid';
import { nobody_said } from './grid';
import { epoch_day_of, Free, MONTH_SHORT, slot_clock, WEEKDAY_SHORT, weekday_of, SLOTS_PER_DAY } from './pattern';

export interface BestWindow {
  column: number;
  startRow: number;
  endRow: number;
  free: number;
  total: number;
  startSlot: number;
  endSlot: number;
}

export function find_best_windows(tally: SlotTally, grid: EveningGrid, o: { minRun?: number; limit?: number } = {}): BestWindow[] {
  const minRun = o.minRun ?? 3;
  const limit = o.limit ?? 3;
  const found: BestWindow[] = [];
  for (let c = 0; c < grid.columns.length; c++) {
    let best: BestWindow | null = null;
    let runStart = -1;
    let runValue = -1;
    const close = (end: number) => {
      if (runStart === -1 || runValue <= 0 || end - runStart + 1 < minRun) return;
      const w: BestWindow = {
        column: c,
        startRow: runStart,
        endRow: end,
        free: runValue,
        total: tally.total,
        startSlot: grid.firstSlot + runStart,
        endSlot: grid.firstSlot + end + 1
      };
      if (!best || w.free > best.free || (w.free === best.free && w.endRow - w.startRow > best.endRow - best.startRow)) best = w;
    };
    for (let r = 0; r < grid.rowCount; r++) {
      const i = c * grid.rowCount + r;
      const value = grid.cells[i].exists && !nobody_said(tally, i) ? tally.free[i] : -1;
      if (value !== runValue) {
        close(r - 1);
        runStart = value > 0 ? r : -1;
        runValue = value;
      }
    }
    close(grid.rowCount - 1);
    if (best) found.push(best);
  }
  found.sort(
    (a, b) => b.free - a.free || b.endRow - b.startRow - (a.endRow - a.startRow) || a.column - b.column || a.startRow - b.startRow
  );
  return found.slice(0, limit);
}

/** Missing when Free in none of the window's rows; Maybe and Unsaid count as not free. */
export function missing_members(perMember: readonly Uint8Array[], names: readonly string[], grid: EveningGrid, w: BestWindow): string[] {
  const out: string[] = [];
  perMember.forEach((states, m) => {
    for (let r = w.startRow; r <= w.endRow; r++) if (states[w.column * grid.rowCount + r] === Free) return;
    out.push(names[m]);
  });
  return out;
}

export function missing_sentence(names: readonly string[], total: number): string {
  const n = names.length;
  if (n === 0) return total === 1 ? 'Just you.' : total === 2 ? 'Both of you.' : 'Everybody.';
  if (n === 1) return `${names[0]} is busy.`;
  if (n <= 3) return `${names.slice(0, -1).join(', ')} and ${names[n - 1]} are busy.`;
  return `${n} away: ${names.slice(0, 3).join(', ')} and ${n - 3} more.`;
}

// The date is part of the label: the grid runs past a week, so two Thursdays can hold the same window.
export function window_label(date: string, startSlot: number, endSlot: number): string {
  const e = epoch_day_of(date);
  const day = `${WEEKDAY_SHORT[weekday_of(e)]} ${Number(date.slice(8, 10))} ${MONTH_SHORT[Number(date.slice(5, 7)) - 1]}`;
  let text = `${day} ${slot_clock(startSlot)}–${slot_clock(endSlot)}`;
  if (endSlot >= SLOTS_PER_DAY) text += ` → ${WEEKDAY_SHORT[weekday_of(e + Math.floor(endSlot / SLOTS_PER_DAY))]}`;
  return text;
}
