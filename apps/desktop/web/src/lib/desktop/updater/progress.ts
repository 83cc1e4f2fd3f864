// Byte counts and the download's progress line on the Updates pane.

export function formatBytes(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${Math.max(0, Math.round(n))} B`;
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
