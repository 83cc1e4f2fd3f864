/** Small count and size texts of the roster page's cards. */

/** "1 day", "2 days": the singular only for exactly one. */
export function count_text(n: number, singular: string, plural: string): string {
  return `${n} ${n === 1 ? singular : plural}`;
}

/** Decimal gigabytes with one decimal from 1 GB on, else whole megabytes (at least 1); "—" without a size. */
export function size_text(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '—';
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1_000_000))} MB`;
}
