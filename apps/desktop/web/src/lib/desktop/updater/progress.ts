// Byte counts and the download's progress line on the Updates pane.
import { formatByteSize } from '$lib/shared/format';

export function formatBytes(n: number): string {
  return formatByteSize(n, { units: ['B', 'K', 'M', 'G'], decimals: { K: 0 } });
}

/** The bar's width in percent, or null for an indeterminate bar (no usable total). */
export function progressPercent(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((received / total) * 100)));
}

export function progressText(received: number, total: number | null): string {
  const pct = progressPercent(received, total);
  if (pct === null || total === null) return formatBytes(received);
  return `${formatBytes(received)} of ${formatBytes(total)} · ${pct}%`;
}
