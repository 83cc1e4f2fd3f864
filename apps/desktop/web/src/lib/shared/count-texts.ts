/** Small count and size texts: the roster's cards, a session's retention and cut status. */
import { formatByteSize } from '$lib/shared/format';

/** "1 day", "2 days": the singular only for exactly one. */
export function count_text(n: number, singular: string, plural: string): string {
  return `${n} ${n === 1 ? singular : plural}`;
}

/** Decimal gigabytes with one decimal from 1 GB on, else whole megabytes (at least 1); "—" without a size. */
export function size_text(bytes: number | null | undefined): string {
  return formatByteSize(bytes, { units: ['M', 'G'], decimals: { M: 0 }, atLeastOne: true, empty: '—' });
}
