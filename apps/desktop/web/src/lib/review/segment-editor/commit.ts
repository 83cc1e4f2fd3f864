/** The commit dialog's and the pending callout's rules; the shared cut status and trim texts live in ../cut-status. */
import type { GameVocabulary } from '$lib/shared/vocabulary';
import { cut_block_text, type CommitPreview } from '../cut-status';
import { bytes_text, instant_ms, length_text, wait_text } from './lanes';

export interface CommitDialogModel {
  tone: 'accent' | 'danger';
  eyebrow: string;
  title: string;
  desc: string;
  totals: { label: string; value: string; tone: 'ink' | 'soft' | 'danger' }[];
  boxNote: string;
  consequence: string;
  confirmLabel: string;
  blockedBy: string | null;
}

export interface PendingCalloutModel {
  tone: 'info' | 'danger' | 'quiet' | 'warn';
  eyebrow: string;
  body: string;
  actions: boolean;
}

const nounFor = (n: number, v: GameVocabulary) => (n === 1 ? v.segment : v.segment_plural);

/** The reason that blocks this choice: every entry blocks a cut, only the others keeping whole. */
export function blocking_reason(p: CommitPreview, keepWhole: boolean): { reason: string } | null {
  return (p.blocked ?? []).find((b) => !keepWhole || !b.cut_only) ?? null;
}

export function commit_dialog_model(p: CommitPreview, K: boolean, v: GameVocabulary): CommitDialogModel {
  const n = p.pulls?.length ?? 0;
  const noun = nounFor(n, v);
  const kw = p.keep_whole ?? {};
  const locked = K && !kw.can_cut;
  const block = blocking_reason(p, K);
  let boxNote: string;
  if (p.cut_available === true) {
    if (locked && kw.static_keeps_whole) boxNote = `Set by a manager — this ${v.group} keeps recordings whole. Only an owner or manager can untick it.`;
    else if (K) boxNote = `On: the footage between ${v.segment_plural} is kept. Defaulted from this ${v.group}'s setting.`;
    else boxNote = `Off: only the ${v.segment_plural} survive. Defaulted from this ${v.group}'s setting.`;
  } else if (p.cut_unavailable_reason === 'local') boxNote = 'Cutting is not available in local mode, so the recordings stay whole.';
  else boxNote = "This server's storage cannot cut recordings yet, so they stay whole.";
  const t = p.totals ?? {};
  const first = { label: `${v.segment_plural} kept`, value: String(n), tone: 'ink' as const };
  if (K)
    return {
      tone: 'accent',
      eyebrow: 'Commit · keep whole',
      title: `Commit these ${n} ${noun}?`,
      desc: `Nothing is cut and nothing is deleted. The ${v.segment_plural} stay pointers into the whole recordings, so every boundary keeps moving freely — and the ${v.session} keeps costing its full storage.`,
      totals: [first, { label: 'Time kept', value: length_text(t.recorded_ms ?? 0), tone: 'ink' }, { label: 'Storage', value: `${bytes_text(t.bytes ?? 0)} · unchanged`, tone: 'soft' }],
      boxNote,
      consequence: '',
      confirmLabel: `Commit ${v.segment_plural}`,
      blockedBy: block ? cut_block_text(block.reason, v) : null
    };
  return {
    tone: 'danger',
    eyebrow: 'Commit · cut',
    title: `Cut this ${v.session} to ${n} ${noun}?`,
    desc: `Each ${v.segment} becomes its own file. Everything outside the ${n} ${noun} is deleted, and afterwards a ${v.segment}'s boundaries can only shrink.`,
    totals: [first, { label: 'Time kept', value: length_text(t.kept_ms ?? 0), tone: 'ink' }, { label: 'Storage freed', value: bytes_text(t.freed_bytes ?? 0), tone: 'danger' }],
    boxNote,
    consequence: `A log imported later can't add ${v.segment_plural} outside these.`,
    confirmLabel: `Cut ${v.session}`,
    blockedBy: block ? cut_block_text(block.reason, v) : null
  };
}

/** Where the dialog opens: the group's default (cut when it is not given), or keep whole for those
 * who may not cut. */
export const initial_keep_whole = (p: CommitPreview): boolean => (p.keep_whole?.can_cut ? p.keep_whole.default === true : true);

export const can_toggle_keep_whole = (p: CommitPreview, K: boolean): boolean => (K ? !!p.keep_whole?.can_cut : !!p.keep_whole?.can_keep_whole);

export function confirm_allowed(p: CommitPreview, K: boolean, busy: boolean): boolean {
  if (busy || blocking_reason(p, K)) return false;
  return K ? !!p.keep_whole?.can_keep_whole : !!p.keep_whole?.can_cut;
}

export function pending_callout_model(p: CommitPreview, v: GameVocabulary, now: number): PendingCalloutModel | null {
  const n = p.pulls?.length ?? 0;
  const noun = nounFor(n, v);
  const s = p.state ?? {};
  if (s.cut_state === 'cutting') {
    const left = s.progress?.recordings_left;
    const leftText = typeof left === 'number' && left !== 0 ? ` — ${left} ${left === 1 ? 'recording' : 'recordings'} left` : '';
    return { tone: 'info', eyebrow: 'Cutting', actions: false, body: `This ${v.session} is being cut to its ${n} ${noun}${leftText}. Its ${v.segment_plural} cannot change until it finishes.` };
  }
  if (s.cut_state === 'failed') {
    const at = instant_ms(s.cut_retry_at);
    const body =
      at !== null
        ? `Cutting this ${v.session} failed; nothing was lost. It tries again in ${wait_text(at - now)}.`
        : `Cutting this ${v.session} failed ${s.cut_attempts ?? 0} times and stopped retrying; nothing was lost. A manager can retry, or keep it whole.`;
    return { tone: 'danger', eyebrow: 'Cut failed', actions: !!p.can_commit, body };
  }
  if (s.mode || n === 0 || !p.recordings || p.recordings.length === 0) return null;
  if (s.auto_commit_mode === 'keep_whole') {
    return { tone: 'quiet', eyebrow: 'Not committed', actions: !!p.can_commit, body: `${n} ${noun} not committed. This ${v.group} keeps recordings whole, so nothing will be deleted.` };
  }
  const at = instant_ms(s.auto_commit_at);
  const body =
    at !== null
      ? `${n} ${noun} not committed. In ${wait_text(Math.max(0, at - now))} the recordings are cut to them and ${bytes_text(p.totals?.freed_bytes ?? 0)} outside them is deleted.`
      : `${n} ${noun} not committed. A day after the ${v.session} finishes, the recordings are cut to them and the rest deleted.`;
  return { tone: 'warn', eyebrow: 'Not committed', actions: !!p.can_commit, body };
}
