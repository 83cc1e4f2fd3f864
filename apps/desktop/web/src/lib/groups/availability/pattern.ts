/** A member's repeating week: 336 half-hour states, Monday first, read in the member's own zone.
 * Pure values only; the zone arithmetic lives in the grid. */

export const Unsaid = 0;
export const Free = 1;
export const Maybe = 2;
export const Busy = 3;
export type SlotState = 0 | 1 | 2 | 3;

export const SLOTS_PER_DAY = 48;
export const PATTERN_LENGTH = 336;
const DAY_MS = 86_400_000;

export type WeekPattern = SlotState[];

export const STATE_CHARS = ['u', 'f', 'm', 'b'] as const;
export const STATE_WORDS = ['not said', 'free', 'maybe', 'busy'] as const;
export const BRUSH_LABELS = ['Clear', 'Free', 'Maybe', 'Busy'] as const;
export const WEEKDAY_SHORT = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'] as const;
export const WEEKDAY_LONG = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'] as const;
export const MONTH_SHORT = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'] as const;

const mod = (a: number, n: number) => ((a % n) + n) % n;

export const empty_pattern = (): WeekPattern => new Array<SlotState>(PATTERN_LENGTH).fill(Unsaid);

/** One bad character rejects the whole text: a half-read week would show answers nobody gave. */
export function decode_pattern(text: unknown): WeekPattern {
  if (typeof text !== 'string' || text.length !== PATTERN_LENGTH) return empty_pattern();
  const out = empty_pattern();
  for (let i = 0; i < PATTERN_LENGTH; i++) {
    const v = STATE_CHARS.indexOf(text[i] as (typeof STATE_CHARS)[number]);
    if (v < 0) return empty_pattern();
    out[i] = v as SlotState;
  }
  return out;
}

export function encode_pattern(pattern: readonly number[]): string {
  if (pattern.length !== PATTERN_LENGTH) throw new Error(`a pattern is ${PATTERN_LENGTH} half hours, not ${pattern.length}`);
  let text = '';
  for (const v of pattern) text += v >= 0 && v <= 3 && Number.isInteger(v) ? STATE_CHARS[v] : 'u';
  return text;
}

export const is_all_unsaid = (pattern: readonly number[]) => pattern.every((v) => v === Unsaid);

export function count_changed_slots(a: readonly number[], b: readonly number[]): number {
  let n = 0;
  for (let i = 0; i < Math.max(a.length, b.length); i++) if (a[i] !== b[i]) n++;
  return n;
}

export function state_at(pattern: readonly number[], weekday: number, slot: number): SlotState {
  const v = pattern[weekday * SLOTS_PER_DAY + slot];
  return v === undefined ? Unsaid : (v as SlotState);
}

export function paint_day_range(pattern: readonly SlotState[], weekday: number, a: number, b: number, state: SlotState): WeekPattern {
  const out = pattern.slice();
  const lo = Math.max(0, Math.min(a, b));
  const hi = Math.min(SLOTS_PER_DAY - 1, Math.max(a, b));
  for (let s = lo; s <= hi; s++) out[weekday * SLOTS_PER_DAY + s] = state;
  return out;
}

/** An evening column's absolute slot: 48 and above fall on the next weekday (Sunday runs into Monday). */
export function evening_slot(column: number, absolute: number): { weekday: number; slot: number } {
  return { weekday: mod(column + Math.floor(absolute / SLOTS_PER_DAY), 7), slot: mod(absolute, SLOTS_PER_DAY) };
}

export function state_at_evening(pattern: readonly number[], column: number, absolute: number): SlotState {
  const { weekday, slot } = evening_slot(column, absolute);
  return state_at(pattern, weekday, slot);
}

export interface EveningBlock {
  fromColumn: number;
  toColumn: number;
  fromAbsolute: number;
  toAbsolute: number;
  state: SlotState;
}

export function paint_evening_block(pattern: readonly SlotState[], block: EveningBlock): WeekPattern {
  let out = pattern.slice();
  const low = Math.min(block.fromAbsolute, block.toAbsolute);
  const high = Math.max(block.fromAbsolute, block.toAbsolute);
  for (let c = Math.min(block.fromColumn, block.toColumn); c <= Math.max(block.fromColumn, block.toColumn); c++) {
    for (let h = low; h <= high; ) {
      // Each piece stays within one day, so it lands on one weekday.
      const k = Math.min(high, (Math.floor(h / SLOTS_PER_DAY) + 1) * SLOTS_PER_DAY - 1);
      const a = evening_slot(c, h);
      const b = evening_slot(c, k);
      out = paint_day_range(out, a.weekday, a.slot, b.slot, block.state);
      h = k + 1;
    }
  }
  return out;
}

export function copy_evening(pattern: readonly SlotState[], column: number, firstSlot: number, rowCount: number): WeekPattern {
  const rows: SlotState[] = [];
  for (let r = 0; r < rowCount; r++) rows.push(state_at_evening(pattern, column, firstSlot + r));
  const out = pattern.slice();
  for (let d = 0; d < 7; d++) {
    if (d === column) continue;
    for (let r = 0; r < rowCount; r++) {
      const { weekday, slot } = evening_slot(d, firstSlot + r);
      out[weekday * SLOTS_PER_DAY + slot] = rows[r];
    }
  }
  return out;
}

export function epoch_day_of(date: string): number {
  const y = Number(date.slice(0, 4));
  const m = Number(date.slice(5, 7));
  const d = Number(date.slice(8, 10));
  if (![y, m, d].every((n) => Number.isFinite(n)) || [date.slice(0, 4), date.slice(5, 7), date.slice(8, 10)].some((p) => !/^\d+$/.test(p))) {
    return NaN;
  }
  return Math.floor(Date.UTC(y, m - 1, d) / DAY_MS);
}

export function calendar_of_epoch_day(n: number): { year: number; month: number; day: number } {
  const d = new Date(n * DAY_MS);
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
}

const two = (n: number) => String(n).padStart(2, '0');

export function date_of_epoch_day(n: number): string {
  const { year, month, day } = calendar_of_epoch_day(n);
  return `${String(year).padStart(4, '0')}-${two(month)}-${two(day)}`;
}

export const weekday_of = (n: number) => mod(mod(n, 7) + 3, 7);

export function slot_clock(slot: number): string {
  const s = mod(slot, SLOTS_PER_DAY);
  return `${two(Math.floor((s * 30) / 60))}:${two((s * 30) % 60)}`;
}

export function minutes_clock(minutes: number): string {
  const m = mod(Math.round(minutes), 1440);
  return `${two(Math.floor(m / 60))}:${two(m % 60)}`;
}
