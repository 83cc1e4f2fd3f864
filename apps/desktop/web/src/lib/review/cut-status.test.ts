import { describe, expect, it } from 'vitest';
import { vocabulary_of } from '$lib/shared/vocabulary';
import { cut_failed_text, cut_progress_text, cut_status_of, trim_confirm_texts, trim_estimate_text, trim_unavailable_text } from './cut-status';

const vocab = vocabulary_of(null);

describe('cut status', () => {
  it.each([
    [{ cut_state: 'failed', pulls_commit_mode: 'keep_whole' }, false, 'failed'],
    [{ cut_state: 'cutting' }, false, 'cutting'],
    [{ pulls_commit_mode: 'keep_whole', pulls_committed_at: 'x' }, false, 'kept-whole'],
    [{ pulls_windowed: true }, true, 'uncommitted'],
    [{ pulls_windowed: true }, false, null],
    [{ pulls_windowed: false }, true, null],
    [{ pulls_commit_mode: 'cut', pulls_committed_at: 'x', pulls_windowed: true }, true, null]
  ])('%j (keeps whole: %s) is %s', (session, keepsWhole, status) => {
    expect(cut_status_of(session, keepsWhole)).toBe(status);
  });
});

describe('trim texts', () => {
  it.each([
    [{ cut_available: false, cut_unavailable_reason: 'local', blocked: [{ reason: 'no_pulls' }] }, 'Recordings on this machine are not cut.'],
    [{ cut_available: false, cut_unavailable_reason: 's3' }, 'This server’s storage cannot cut recordings yet.'],
    [{ cut_available: true, blocked: [{ reason: 'arriving' }, { reason: 'no_pulls' }] }, 'A recording is still arriving; cut once it has.'],
    [{ cut_available: true, blocked: [{ reason: 'weird' }] }, 'No recording shows in these segments, so there is nothing to cut.'],
    [{ cut_available: true, blocked: [], keep_whole: { can_cut: false } }, 'Only the owner or a manager can trim a session.'],
    [{ cut_available: true, blocked: [], keep_whole: { can_cut: true } }, null]
  ])('unavailable text of %j', (preview, text) => {
    expect(trim_unavailable_text(preview, vocab)).toBe(text);
  });

  it('estimates and confirms with and without freed bytes', () => {
    const totals = { kept_ms: 30 * 60_000, recorded_ms: 2 * 3_600_000, freed_bytes: 2_500_000_000 };
    expect(trim_estimate_text(totals)).toBe('Keeps 30m 0s of the 2h 0m 0s recorded and frees about 2.5 GB.');
    expect(trim_confirm_texts(totals, vocab, 'Kanso')).toEqual({
      title: 'Delete about 2.5 GB of footage?',
      description:
        'Cuts every recording in this session to its segments: 30m 0s of the 2h 0m 0s recorded stays, and the footage outside them is deleted — about 2.5 GB, for everyone in Kanso. The segments, markers and notes stay. This can’t be undone: the recordings cannot be made whole again.',
      confirmLabel: 'Trim to segments'
    });
    const none = { ...totals, freed_bytes: 0 };
    expect(trim_estimate_text(none)).toBe('Keeps 30m 0s of the 2h 0m 0s recorded.');
    expect([trim_estimate_text(null), trim_estimate_text({ kept_ms: Number.NaN, recorded_ms: null })]).toEqual([
      'Keeps 0s of the 0s recorded.',
      'Keeps 0s of the 0s recorded.'
    ]);
    const t = trim_confirm_texts(none, vocab, '');
    expect(t.title).toBe('Trim to segments?');
    expect(t.description).toContain('is deleted for everyone. The segments');
  });

  it.each([
    [null, 'Cutting…'],
    [{ progress: { recordings_left: 0 } }, 'Cutting — finishing up'],
    [{ progress: { recordings_left: 1 } }, 'Cutting — 1 recording left'],
    [{ progress: { recordings_left: 4 } }, 'Cutting — 4 recordings left']
  ])('progress of %j', (state, text) => {
    expect(cut_progress_text(state)).toBe(text);
  });

  const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);
  it.each([
    [{ cut_error: 'disk full' }, 'The cut failed: disk full. Nothing was lost. It stopped retrying.'],
    [{ cut_retry_at: new Date(NOW + 44_000).toISOString() }, 'The cut failed. Nothing was lost. It retries any moment.'],
    [{ cut_retry_at: new Date(NOW - 5_000).toISOString() }, 'The cut failed. Nothing was lost. It retries any moment.'],
    [{ cut_retry_at: new Date(NOW + 5 * 60_000).toISOString() }, 'The cut failed. Nothing was lost. It retries in 5m.'],
    [{ cut_retry_at: 'soon' }, 'The cut failed. Nothing was lost. It retries any moment.'],
    [{ cut_retry_at: '' }, 'The cut failed. Nothing was lost. It stopped retrying.']
  ])('failure of %j', (state, text) => {
    expect(cut_failed_text(state, NOW)).toBe(text);
  });
});
