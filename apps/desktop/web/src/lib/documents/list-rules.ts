/** The documents list's filters, chips and summary line. */
import type { DocumentListItem } from './records';

export type DocumentFilter = { kind: 'all' } | { kind: 'mine' } | { kind: 'encounter'; key: string };

export interface FilterChip {
  filter: DocumentFilter;
  label: string;
  count: number;
}

export function same_filter(a: DocumentFilter, b: DocumentFilter): boolean {
  if (a.kind !== b.kind) return false;
  return a.kind !== 'encounter' || a.key === (b as { key: string }).key;
}

export function filter_documents(items: DocumentListItem[], filter: DocumentFilter, viewer: string | null): DocumentListItem[] {
  if (filter.kind === 'all') return items;
  if (filter.kind === 'mine') return viewer ? items.filter((i) => i.updated_by === viewer) : [];
  return items.filter((i) => i.encounter_key === filter.key);
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function documents_summary(items: DocumentListItem[], viewer: string | null): string {
  const parts = [plural(items.length, 'document')];
  const tagged = items.filter((i) => !!i.encounter_key).length;
  if (tagged > 0) parts.push(`${tagged} tagged to an encounter`);
  const mine = viewer ? items.filter((i) => i.updated_by === viewer).length : 0;
  if (mine > 0) parts.push(`${mine} ${mine === 1 ? 'is' : 'are'} yours`);
  return parts.join(' · ');
}

export function filter_chips(items: DocumentListItem[]): FilterChip[] {
  const chips: FilterChip[] = [{ filter: { kind: 'all' }, label: 'All', count: items.length }];
  const byKey = new Map<string, FilterChip>();
  for (const item of items) {
    const key = item.encounter_key;
    if (!key) continue;
    const chip = byKey.get(key);
    if (chip) chip.count++;
    else {
      const made: FilterChip = { filter: { kind: 'encounter', key }, label: item.encounter_name ?? key, count: 1 };
      byKey.set(key, made);
      chips.push(made);
    }
  }
  return chips;
}

export function count_text(items: DocumentListItem[]): string {
  const k = new Set(items.map((i) => i.encounter_key).filter((key): key is string => !!key)).size;
  return plural(items.length, 'document') + (k > 0 ? ` · ${plural(k, 'encounter')}` : '');
}
