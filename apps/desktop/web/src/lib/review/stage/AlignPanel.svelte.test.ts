// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AlignPanel from './AlignPanel.svelte';
import type { Video } from '../types';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

const v = (id: string, state: Video['state'], over: Partial<Video> = {}): Video => ({ id, state, player_name: id.toUpperCase(), take_of: null, take_index: 0, sync_offset_ms: 0, ...over });

function render(video: Video, videos: Video[]) {
  const drafts: number[] = [];
  const props = $state({
    video,
    videos,
    playheadMs: 4000,
    draftOffsetMs: 0,
    onDraft: (ms: number) => drafts.push(ms),
    onFlip: () => {},
    onReference: () => {},
    onSave: () => {},
    onClose: () => {}
  });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(AlignPanel, { target, props }) as Record<string, unknown>;
  flushSync();
  return { target, drafts };
}

describe('alignment panel', () => {
  it('offers as reference every other POV with a ready take, by its lead, even when only a later take is ready', () => {
    const videos = [
      v('a', 'ready'),
      v('b', 'processing'),
      v('b2', 'ready', { take_of: 'b', take_index: 1 }),
      v('c', 'failed'),
      v('c2', 'uploading', { take_of: 'c', take_index: 1 }),
      v('a2', 'ready', { take_of: 'a', take_index: 1 })
    ];
    const { target } = render(videos[0], videos);
    const options = [...target.querySelectorAll('select option')].map((o) => (o as HTMLOptionElement).value);
    expect(options).toEqual(['b']);
    expect(target.textContent).toContain('⇄ Hold to flip');
  });

  it.each([
    ['a ready take', 'ready', [100, -1000]],
    ['a take still processing', 'processing', [100, -1000]],
    ['a failed upload', 'failed', []]
  ])('arrow keys nudge %s', (_name, state, want) => {
    const { drafts } = render(v('a', state as Video['state']), [v('a', state as Video['state'])]);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', shiftKey: true }));
    expect(drafts).toEqual(want);
  });
});
