// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { vocabularyFrom } from '$lib/shared/vocabulary';
import CommitDialog from './CommitDialog.svelte';
import type { CommitPreview } from '../cut-status';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

const preview: CommitPreview = {
  state: { mode: null, cut_state: null, auto_commit_mode: 'cut' },
  keep_whole: { default: true, can_cut: true, can_keep_whole: true, static_keeps_whole: false },
  can_commit: true,
  cut_available: true,
  blocked: [],
  pulls: [{}],
  recordings: [{}],
  totals: { recorded_ms: 60_000, kept_ms: 60_000, bytes: 1, freed_bytes: 0 }
};

describe('commit dialog keys', () => {
  it.each([
    ['idle', false],
    ['while the commit runs', true]
  ])('Esc cancels %s, and the Cancel button only when idle', (_n, busy) => {
    const onCancel = vi.fn();
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(CommitDialog, { target, props: { preview, vocab: vocabularyFrom({}), busy, onCancel, onConfirm: () => {} } }) as Record<string, unknown>;
    flushSync();
    const cancel = [...target.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!;
    expect(cancel.disabled).toBe(busy);
    // The key goes to what has focus inside the open dialog, or to the dialog when nothing in it can take focus.
    const dialog = target.querySelector('dialog')!;
    expect(dialog.open).toBe(true);
    const focus = dialog.contains(document.activeElement) ? document.activeElement! : dialog;
    focus.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    focus.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
