import { describe, expect, it } from 'vitest';
import { vocabularyFrom } from '$lib/shared/vocabulary';
import {
  cut_block_text, cut_failed_text, cut_progress_text, cut_status_of, trim_confirm_texts, trim_estimate_text, trim_unavailable_text, type CommitPreview
} from '../cut-status';
import { commit_dialog_model, confirm_allowed, initial_keep_whole, can_toggle_keep_whole, pending_callout_model } from './commit';

const v = vocabularyFrom({ segment: 'pull', session: 'raid night', group: 'static' });
const NOW = Date.parse('2026-12-15T20:00:00.000Z');
const later = (ms: number) => new Date(NOW + ms).toISOString();
const preview = (over: Partial<CommitPreview> = {}): CommitPreview => ({
  state: { mode: null, cut_state: null, auto_commit_mode: 'cut' },
  keep_whole: { default: false, can_cut: true, can_keep_whole: true, static_keeps_whole: false },
  can_commit: true,
  cut_available: true,
  blocked: [],
  pulls: [{}, {}],
  recordings: [{}],
  totals: { recorded_ms: 600_000, kept_ms: 120_000, bytes: 2_400_000_000, freed_bytes: 1_900_000_000 },
  ...over
});

describe('commit dialog', () => {
  it('locks keep whole for a viewer who cannot cut, naming the manager rule', () => {
    const p = preview({ keep_whole: { default: false, can_cut: false, can_keep_whole: true, static_keeps_whole: true } });
    expect(initial_keep_whole(p)).toBe(true);
    expect(can_toggle_keep_whole(p, true)).toBe(false);
    expect(commit_dialog_model(p, true, v).boxNote).toBe('Set by a manager — this static keeps recordings whole. Only an owner or manager can untick it.');
  });

  it.each([
    ['cut-only block, cutting', [{ reason: 'arriving', cut_only: true }], false, 'A recording is still arriving; cut once it has'],
    ['cut-only block, keeping whole', [{ reason: 'arriving', cut_only: true }], true, null],
    ['plain block, keeping whole', [{ reason: 'no_pulls', cut_only: false }], true, 'There are no pulls to commit']
  ])('%s', (_n, blocked, K, text) => {
    const p = preview({ blocked });
    expect(commit_dialog_model(p, K, v).blockedBy).toBe(text);
    expect(confirm_allowed(p, K, false)).toBe(text === null);
  });

  it('words both choices from the totals', () => {
    const one = preview({ pulls: [{}] });
    const keep = commit_dialog_model(one, true, v);
    expect([keep.title, keep.confirmLabel, keep.totals.map((t) => `${t.label}=${t.value}/${t.tone}`)]).toEqual([
      'Commit these 1 pull?',
      'Commit pulls',
      ['pulls kept=1/ink', 'Time kept=10:00/ink', 'Storage=2.4 GB · unchanged/soft']
    ]);
    const cut = commit_dialog_model(one, false, v);
    expect([cut.tone, cut.title, cut.totals[2], cut.consequence]).toEqual([
      'danger',
      'Cut this raid night to 1 pull?',
      { label: 'Storage freed', value: '1.9 GB', tone: 'danger' },
      "A log imported later can't add pulls outside these."
    ]);
  });

  it('explains local mode, and a local commit can only keep whole', () => {
    const local = preview({ cut_available: false, cut_unavailable_reason: 'local', keep_whole: { default: true, can_cut: false, can_keep_whole: true } });
    expect(commit_dialog_model(local, true, v).boxNote).toBe('Cutting is not available in local mode, so the recordings stay whole.');
    expect([confirm_allowed(local, true, false), confirm_allowed(local, false, false), confirm_allowed(local, true, true)]).toEqual([true, false, false]);
  });

  it.each([
    ['the group keeps whole', { default: true, can_cut: true, can_keep_whole: true }, true],
    ['the group cuts', { default: false, can_cut: true, can_keep_whole: true }, false],
    ['the group default is not given', { can_cut: true, can_keep_whole: true }, false],
    ['the viewer may not cut', { default: false, can_cut: false, can_keep_whole: true }, true]
  ])('opens on keep whole when %s: %s', (_n, keep_whole, K) => {
    expect(initial_keep_whole(preview({ keep_whole }))).toBe(K);
  });
});

describe('pending callout', () => {
  const cases: [string, Partial<CommitPreview>, string | null][] = [
    ['cutting, one left', { state: { cut_state: 'cutting', progress: { recordings_left: 1 } } }, 'This raid night is being cut to its 2 pulls — 1 recording left. Its pulls cannot change until it finishes.'],
    ['cutting, none left', { state: { cut_state: 'cutting', progress: { recordings_left: 0 } } }, 'This raid night is being cut to its 2 pulls. Its pulls cannot change until it finishes.'],
    ['failed, retry in 90 s', { state: { cut_state: 'failed', cut_retry_at: later(90_000) } }, 'Cutting this raid night failed; nothing was lost. It tries again in 2m.'],
    ['failed, stopped', { state: { cut_state: 'failed', cut_attempts: 3 } }, 'Cutting this raid night failed 3 times and stopped retrying; nothing was lost. A manager can retry, or keep it whole.'],
    ['committed', { state: { mode: 'keep_whole' } }, null],
    ['no recordings', { recordings: [] }, null],
    ['no segments', { pulls: [] }, null],
    ['keeps whole', { state: { auto_commit_mode: 'keep_whole' } }, '2 pulls not committed. This static keeps recordings whole, so nothing will be deleted.'],
    ['auto commit past', { state: { auto_commit_mode: 'cut', auto_commit_at: later(-5000) } }, '2 pulls not committed. In under a minute the recordings are cut to them and 1.9 GB outside them is deleted.'],
    ['no auto commit time', {}, '2 pulls not committed. A day after the raid night finishes, the recordings are cut to them and the rest deleted.']
  ];
  it.each(cases)('%s', (_n, over, body) => expect(pending_callout_model(preview(over), v, NOW)?.body ?? null).toBe(body));
});

describe('cut status rules', () => {
  it.each([
    [{ cut_state: 'failed', pulls_commit_mode: 'keep_whole' }, true, 'failed'],
    [{ pulls_commit_mode: 'keep_whole' }, false, 'kept-whole'],
    [{ pulls_windowed: true }, true, 'uncommitted'],
    [{ pulls_windowed: true }, false, null],
    [{ pulls_windowed: false }, true, null]
  ])('%j keeping whole %s is %s', (s, kw, want) => expect(cut_status_of(s, kw)).toBe(want));

  it.each([
    [preview({ cut_available: false, blocked: [{ reason: 'no_pulls' }] }), 'This server’s storage cannot cut recordings yet.'],
    [preview({ blocked: [{ reason: 'arriving' }, { reason: 'no_pulls' }] }), 'A recording is still arriving; cut once it has.'],
    [preview({ blocked: [{ reason: 'odd' }] }), 'No recording shows in these pulls, so there is nothing to cut.'],
    [preview({ keep_whole: { can_cut: false } }), 'Only the owner or a manager can trim a raid night.'],
    [preview(), null]
  ])('trim unavailable: %#', (p, want) => expect(trim_unavailable_text(p, v)).toBe(want));

  it('words trims with and without freed bytes', () => {
    expect(trim_estimate_text({ kept_ms: 60_000, recorded_ms: 120_000, freed_bytes: 0 })).toBe('Keeps 1m 0s of the 2m 0s recorded.');
    const none = trim_confirm_texts({ kept_ms: 1000, recorded_ms: 2000, freed_bytes: 0 }, v, '');
    expect(none.title).toBe('Trim to pulls?');
    expect(none.description).toContain('is deleted for everyone. The pulls');
    expect(trim_confirm_texts({ freed_bytes: 400_000 }, v, 'Kanso').description).toContain('deleted — about 1 MB, for everyone in Kanso.');
  });

  it('words cut progress and failure', () => {
    expect(cut_progress_text({ progress: { recordings_left: 1 } })).toBe('Cutting — 1 recording left');
    expect(cut_progress_text({})).toBe('Cutting…');
    expect(cut_failed_text({ cut_retry_at: later(44_000) }, NOW)).toBe('The cut failed. Nothing was lost. It retries any moment.');
    expect(cut_failed_text({ cut_error: 'disk full', cut_retry_at: later(5 * 60_000) }, NOW)).toBe('The cut failed: disk full. Nothing was lost. It retries in 5m.');
    expect(cut_failed_text({}, NOW)).toBe('The cut failed. Nothing was lost. It stopped retrying.');
    expect(cut_block_text('open_pull', v)).toBe('A pull is still running; end it before cutting');
  });
});
