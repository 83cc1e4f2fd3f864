// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import MarkerComposer from './MarkerComposer.svelte';
import AddSegmentSheet from '../segments/AddSegmentSheet.svelte';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

// The keys go to whatever has focus, as a user's key presses do.
const press = (key: string, shiftKey = false) => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));

describe('popovers take focus when they open', () => {
  it('the marker composer answers Enter, the arrows and Esc at once', () => {
    const onSubmit = vi.fn();
    const onClose = vi.fn();
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(MarkerComposer, { target, props: { playheadMs: 12_000, types: ['death'], onSubmit, onClose } }) as Record<string, unknown>;
    flushSync();
    expect(document.activeElement?.getAttribute('role')).toBe('dialog');
    press('ArrowRight');
    flushSync();
    press('Enter');
    expect(onSubmit).toHaveBeenCalledWith({ timestamp_ms: 12_100, marker_type: 'death', label: 'Death' });
    press('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('the add-segment sheet answers Esc at once on every opening', () => {
    const onClose = vi.fn();
    const props = $state({ open: false, draft: null, segmentNoun: 'pull', onSubmit: () => {}, onClose });
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(AddSegmentSheet, { target, props }) as Record<string, unknown>;
    for (const n of [1, 2]) {
      props.open = true;
      flushSync();
      expect(document.activeElement?.closest('dialog')?.getAttribute('aria-label')).toBe('Add a pull');
      expect(document.activeElement?.tagName).toBe('DIV');
      press('Escape');
      expect(onClose).toHaveBeenCalledTimes(n);
      props.open = false;
      flushSync();
    }
  });
});
