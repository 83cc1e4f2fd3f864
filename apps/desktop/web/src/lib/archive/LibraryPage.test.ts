// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { api } from '$lib/shared/api';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => undefined }));
const { default: LibraryPage } = await import('./LibraryPage.svelte');

/** Waits, bounded, until the rows on screen are `want`. */
const rowsBecome = (ids: () => (string | undefined)[], want: string[]) =>
  vi.waitFor(
    () => {
      flushSync();
      expect(ids()).toEqual(want);
    },
    { timeout: 10_000, interval: 5 }
  );
const video = (id: string) => ({ id, session_id: 's1', group_id: 'g1', state: 'ready', player_name: 'Aki', file_size_bytes: 1024, duration_ms: 60_000, captured_at: '2026-12-15T20:00:00.000Z' });

let view: Record<string, unknown> | null = null;
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  api.setLocalAdapter(null);
});

describe('the Library', () => {
  it('reads again when a POV lands while it is open', async () => {
    let videos = [video('v1')];
    const asked: string[] = [];
    api.setLocalAdapter({ request: async (_m, path) => (asked.push(path), structuredClone(videos)) });
    view = mount(LibraryPage, { target: document.body.appendChild(document.createElement('div')) }) as Record<string, unknown>;
    const ids = () => [...document.querySelectorAll('[data-testid=library-video-row]')].map((r) => (r as HTMLElement).dataset.id);
    await rowsBecome(ids, ['v1']);

    videos = [video('v2'), video('v1')];
    localChanges.changed();
    await rowsBecome(ids, ['v2', 'v1']);
    expect(asked).toHaveLength(2);
  });
});
