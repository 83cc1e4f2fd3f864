// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { api } from '$lib/shared/api';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

vi.mock('$app/navigation', () => ({ goto: async () => undefined }));
const { default: LibraryPage } = await import('./LibraryPage.svelte');

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
};
const video = (id: string) => ({ id, session_id: 's1', state: 'ready', player_name: 'Aki', file_size_bytes: 1024, duration_ms: 60_000, captured_at: '2026-12-15T20:00:00.000Z' });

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
    await settle();
    const ids = () => [...document.querySelectorAll('[data-testid=library-video-row]')].map((r) => (r as HTMLElement).dataset.id);
    expect(ids()).toEqual(['v1']);

    videos = [video('v2'), video('v1')];
    localChanges.changed();
    await settle();
    expect(ids()).toEqual(['v2', 'v1']);
    expect(asked).toHaveLength(2);
  });
});
