/** Where points and stretches sit on the editor's two timelines, in percent of a bar. */
export const MIN_WIDTH_PCT = 0.18;

export function point_pct(ms: number, lengthMs: number): number {
  if (!(lengthMs > 0)) return 0;
  return Math.min(100, Math.max(0, (ms / lengthMs) * 100));
}

export function width_pct(ms: number, lengthMs: number): number {
  if (!(lengthMs > 0)) return MIN_WIDTH_PCT;
  return Math.max(MIN_WIDTH_PCT, (ms / lengthMs) * 100);
}

export interface DetailWindow {
  startMs: number;
  endMs: number;
  spanMs: number;
}

export const detail_window = (playheadMs: number): DetailWindow => ({ startMs: playheadMs - 30_000, endMs: playheadMs + 30_000, spanMs: 60_000 });

/** A stretch's left and width in the window, or null when it lies outside it. */
export function in_window(a: number, b: number, w: DetailWindow): { left: number; width: number } | null {
  if (!(b > w.startMs && a < w.endMs)) return null;
  const lo = Math.max(a, w.startMs);
  return { left: ((lo - w.startMs) / w.spanMs) * 100, width: ((Math.min(b, w.endMs) - lo) / w.spanMs) * 100 };
}

export function pointer_position(x: number, widthPx: number, startMs: number, spanMs: number): number {
  if (!(widthPx > 0)) return startMs;
  return startMs + (Math.min(Math.max(x, 0), widthPx) / widthPx) * spanMs;
}
