/** Where a session stands in the commit-and-cut lifecycle, and the texts of trimming it. */
import { formatDuration, relativeTime } from '$lib/shared/format';
import type { GameVocabulary } from '$lib/shared/vocabulary';
import { count_text, size_text } from '$lib/shared/count-texts';
import type { CommitTotals, CommitState, CommitPreview } from '$lib/shared/api/records';
export type { CommitTotals, CommitState, CommitPreview };

export type CutStatus = 'cutting' | 'failed' | 'kept-whole' | 'uncommitted';

export interface CutSession {
  cut_state?: string | null;
  pulls_commit_mode?: string | null;
  pulls_committed_at?: string | null;
  pulls_windowed?: boolean | null;
  [key: string]: unknown;
}

export function cut_status_of(session: CutSession, keepsWhole: boolean): CutStatus | null {
  if (session.cut_state === 'cutting' || session.cut_state === 'failed') return session.cut_state;
  if (session.pulls_commit_mode === 'keep_whole') return 'kept-whole';
  if (!session.pulls_committed_at && session.pulls_windowed === true && keepsWhole) return 'uncommitted';
  return null;
}

export function cut_block_text(reason: string, vocab: GameVocabulary): string {
  switch (reason) {
    case 'no_pulls':
      return `There are no ${vocab.segment_plural} to commit`;
    case 'open_pull':
      return `A ${vocab.segment} is still running; end it before cutting`;
    case 'arriving':
      return 'A recording is still arriving; cut once it has';
    case 'unmeasured':
      return 'A recording has not been measured yet; try again in a minute';
    default:
      return `No recording shows in these ${vocab.segment_plural}, so there is nothing to cut`;
  }
}

export function trim_unavailable_text(preview: CommitPreview, vocab: GameVocabulary): string | null {
  if (preview.cut_available === false) {
    return preview.cut_unavailable_reason === 'local' ? 'Recordings on this machine are not cut.' : 'This server’s storage cannot cut recordings yet.';
  }
  const first = preview.blocked?.[0];
  if (first) return `${cut_block_text(first.reason, vocab)}.`;
  if (preview.keep_whole?.can_cut === true) return null;
  return `Only the owner or a manager can trim a ${vocab.session}.`;
}

const ms = (n: number | null | undefined) => formatDuration(typeof n === 'number' && Number.isFinite(n) ? n : 0);
const freed_of = (t: CommitTotals | null | undefined) => (typeof t?.freed_bytes === 'number' && t.freed_bytes > 0 ? size_text(t.freed_bytes) : null);

export function trim_estimate_text(totals: CommitTotals | null | undefined): string {
  const freed = freed_of(totals);
  const base = `Keeps ${ms(totals?.kept_ms)} of the ${ms(totals?.recorded_ms)} recorded`;
  return freed ? `${base} and frees about ${freed}.` : `${base}.`;
}

export function trim_confirm_texts(
  totals: CommitTotals | null | undefined,
  vocab: GameVocabulary,
  groupName: string
): { title: string; description: string; confirmLabel: string } {
  const freed = freed_of(totals);
  const who = groupName ? `for everyone in ${groupName}` : 'for everyone';
  const piece = freed ? ` — about ${freed},` : '';
  return {
    title: freed ? `Delete about ${freed} of footage?` : `Trim to ${vocab.segment_plural}?`,
    description:
      `Cuts every recording in this ${vocab.session} to its ${vocab.segment_plural}: ${ms(totals?.kept_ms)} of the ${ms(totals?.recorded_ms)} recorded stays, ` +
      `and the footage outside them is deleted${piece} ${who}. The ${vocab.segment_plural}, markers and notes stay. ` +
      'This can’t be undone: the recordings cannot be made whole again.',
    confirmLabel: `Trim to ${vocab.segment_plural}`
  };
}

export function cut_progress_text(state: CommitState | null | undefined): string {
  const left = state?.progress?.recordings_left;
  if (typeof left !== 'number') return 'Cutting…';
  if (left === 0) return 'Cutting — finishing up';
  return `Cutting — ${count_text(left, 'recording', 'recordings')} left`;
}

export function cut_failed_text(state: CommitState | null | undefined, now: number = Date.now()): string {
  const detail = state?.cut_error ? `: ${state.cut_error}` : '';
  let retry: string;
  const at = state?.cut_retry_at ? Date.parse(state.cut_retry_at) : NaN;
  // A retry time that does not parse is still a retry the service announced, so it is not "stopped".
  if (!state?.cut_retry_at) retry = 'It stopped retrying.';
  else if (!Number.isFinite(at) || at - now < 45_000) retry = 'It retries any moment.';
  else retry = `It retries ${relativeTime(state.cut_retry_at, now).toLowerCase()}.`;
  return `The cut failed${detail}. Nothing was lost. ${retry}`;
}
