// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';
import RecentCapturesList from './RecentCapturesList.svelte';

const FILE = '/home/p/Videos/Lorvek/recording_20261215_190000/capture.mp4';
const capture = { file_path: FILE, file_name: 'capture.mp4', size_bytes: 2048, modified_at_epoch_ms: Date.UTC(2026, 11, 15, 19) };

// The recordings folder as the back end lists it, and how often the page asked.
let folder: unknown[] = [];
let reads = 0;
window.__lorvek = {
  invoke: async (command: string) => {
    if (command !== 'get_recent_recordings') throw new Error(`unexpected ${command}`);
    reads++;
    return [...folder];
  },
  listen: async () => () => undefined
};

let view: Record<string, unknown> | null = null;
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
});
const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
};
const rows = () => [...document.querySelectorAll('[data-testid=recent-capture]')].map((r) => r.querySelector('.name')?.textContent);
const note = () => document.querySelector('[data-testid=recent-captures] .note')?.textContent;

describe("home's recent captures", () => {
  it('read the folder again each time a recording, a clip or an import lands, without leaving home', async () => {
    folder = [];
    reads = 0;
    const target = document.body.appendChild(document.createElement('div'));
    view = mount(RecentCapturesList, { target }) as Record<string, unknown>;
    await settle();
    expect(note()).toBe('No local captures yet. Hit Record to grab your first POV.');

    // A recording that ends (the recorder bumps the local changes then) is listed without leaving home.
    folder = [capture];
    localChanges.changed();
    await settle();
    expect(rows()).toEqual(['capture.mp4']);

    const before = reads;
    folder = [{ ...capture, file_path: '/home/p/Videos/Lorvek/clips/clip_1.mp4', file_name: 'clip_1.mp4' }, capture];
    localChanges.changed();
    await settle();
    expect(rows()).toEqual(['clip_1.mp4', 'capture.mp4']);
    expect(reads).toBe(before + 1);
  });
});
