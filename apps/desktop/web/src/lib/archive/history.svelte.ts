/** The history list's state: one filter, its rows and totals, and only the newest load's replies. */
import type { LibraryPullItem, PullTotals } from '$lib/shared/api/records';
import { archive_filter_query, ARCHIVE_PAGE_SIZE, failure_text, LatestOnly, type ArchiveFilter } from './rules';

export interface HistorySource {
  pulls(query: Record<string, string | number>): Promise<LibraryPullItem[]>;
  totals(query: Record<string, string | number>): Promise<PullTotals>;
}

export const HISTORY_FAILED_TEXT = 'Failed to load history';

export class HistoryList {
  filter = $state<ArchiveFilter>('all');
  rows = $state<LibraryPullItem[]>([]);
  totals = $state<PullTotals | null>(null);
  loading = $state(true);
  error = $state<string | null>(null);
  readonly #latest = new LatestOnly();

  constructor(private readonly source: HistorySource) {}

  async load(filter: ArchiveFilter = this.filter): Promise<void> {
    const ticket = this.#latest.begin();
    this.loading = true;
    this.error = null;
    this.totals = null;
    const query = archive_filter_query(filter);
    // A failed totals request only leaves the totals line empty.
    const totals = this.source.totals({ ...query }).catch(() => null);
    try {
      const [rows, sum] = await Promise.all([this.source.pulls({ ...query, limit: ARCHIVE_PAGE_SIZE }), totals]);
      if (!this.#latest.current(ticket)) return;
      this.rows = rows;
      this.totals = sum;
    } catch (err) {
      if (this.#latest.current(ticket)) this.error = failure_text(err, HISTORY_FAILED_TEXT);
    } finally {
      if (this.#latest.current(ticket)) this.loading = false;
    }
  }

  choose(filter: ArchiveFilter): void {
    if (filter === this.filter) return;
    this.filter = filter;
    void this.load(filter);
  }
}
