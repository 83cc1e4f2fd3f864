// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import UpdatesPane from './UpdatesPane.svelte';
import { UpdaterStore, type DownloadEvent, type UpdaterDeps } from './store.svelte';

vi.mock('../recording/instances.svelte', () => ({ uploadTracker: { active: false }, exitGuard: { finishBeforeExit: vi.fn() } }));

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
});

function render(store: UpdaterStore, uploadsActive = false) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(UpdatesPane, { target, props: { store, uploadsActive: () => uploadsActive, userAgent: 'X11; Linux' } }));
  flushSync();
  return target;
}

function store(over: Partial<UpdaterDeps> = {}) {
  return new UpdaterStore({
    installKind: async () => 'appimage',
    check: async () => ({ rid: 3, currentVersion: '0.1.29', version: '0.1.30', date: null, body: '<b>Fixes</b>\nmore' }),
    download: async () => undefined,
    install: async () => ({ installed: true, message: null }),
    restart: async () => undefined,
    finishBeforeExit: async () => undefined,
    userAgent: () => '',
    ...over
  });
}

const buttons = (el: HTMLElement) => [...el.querySelectorAll('button')].map((b) => `${b.textContent!.trim()}${b.disabled ? ' (off)' : ''}`);

describe('UpdatesPane', () => {
  it('offers the release with its notes as text, then restart once ready', async () => {
    const s = store();
    const el = render(s, true);
    expect(el.querySelector('[data-testid=update-status]')!.textContent).toBe('Not checked yet');
    await s.check();
    flushSync();
    expect(el.querySelector('[data-testid=update-status]')!.textContent).toBe('Version 0.1.30 is available');
    expect(el.querySelector('pre')!.textContent).toBe('<b>Fixes</b>\nmore');
    expect(el.querySelector('pre b')).toBeNull();
    expect(buttons(el)).toEqual(['Download and install', 'Check for updates']);
    // Uploads running but not on Windows: no note before install.
    expect(el.textContent).not.toContain('Finishes the upload in progress first');

    await s.downloadAndInstall();
    flushSync();
    expect(el.querySelector('[data-testid=update-status]')!.textContent).toBe('Version 0.1.30 is ready — restart to finish');
    expect(buttons(el)).toEqual(['Restart now', 'Check for updates (off)']);
    expect(el.textContent).toContain('Finishes the upload in progress first');
    expect(el.textContent).toContain('The update is staged.');
  });

  it('shows the progress bar and text while downloading', async () => {
    let emit!: (e: DownloadEvent) => void;
    let finish!: () => void;
    const s = store({ download: (_h, on) => new Promise<void>((ok) => ((emit = on), (finish = ok))) });
    const el = render(s);
    await s.check();
    const running = s.downloadAndInstall();
    emit({ event: 'Started', data: { contentLength: 4_000_000 } });
    emit({ event: 'Progress', data: { chunkLength: 1_000_000 } });
    flushSync();
    expect(el.querySelector('[data-testid=update-progress]')!.textContent).toBe('1.0 MB of 4.0 MB · 25%');
    expect((el.querySelector('.fill') as HTMLElement).style.width).toBe('25%');
    expect(buttons(el)).toEqual(['Check for updates (off)']);
    finish();
    await running;
  });
});
