import { describe, expect, it, vi } from 'vitest';
import { CHECK_FAILED_TEXT, IN_APP_ONLY_TEXT, UpdaterStore, updateFailureMessage, updaterStatusText, type DownloadEvent, type UpdateHandle, type UpdaterDeps } from './store.svelte';
import { formatBytes, progressText } from './progress';
import { inOrder } from './instance.svelte';
import { NO_BRIDGE_TEXT } from '$lib/shared/bridge';

vi.mock('../recording/instances.svelte', () => ({ exitGuard: { finishBeforeExit: vi.fn() } }));

const handle = (version = '0.1.30', body: string | null = 'Faster uploads'): UpdateHandle => ({
  rid: 1, currentVersion: '0.1.29', version, date: '2026-12-01', body
});

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, no) => ((resolve = ok), (reject = no)));
  return { promise, resolve, reject };
}

function makeStore(over: Partial<UpdaterDeps> = {}) {
  const calls: string[] = [];
  const deps: UpdaterDeps = {
    installKind: vi.fn(async () => 'appimage'),
    check: vi.fn(async () => handle()),
    download: vi.fn(async () => undefined),
    install: vi.fn(async () => ({ installed: true, message: null })),
    restart: vi.fn(async () => void calls.push('restart')),
    finishBeforeExit: vi.fn(async () => void calls.push('finish')),
    userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64)',
    ...over
  };
  return { store: new UpdaterStore(deps), deps, calls };
}

describe('UpdaterStore check', () => {
  it('moves through checking to available, current or error', async () => {
    const gate = deferred<UpdateHandle | null>();
    const { store, deps } = makeStore({ check: vi.fn().mockReturnValueOnce(gate.promise).mockResolvedValueOnce(null).mockRejectedValueOnce('the platform `linux-x86_64` was not found in the response `platforms` object') });
    const first = store.check();
    await vi.waitFor(() => expect(store.state.kind).toBe('checking'));
    expect(store.canCheck).toBe(false);
    gate.resolve(handle('0.1.30', '   \n'));
    await first;
    expect(store.state).toEqual({ kind: 'available', version: '0.1.30', notes: null, date: '2026-12-01' });
    expect(store.updateWaiting).toBe(true);
    await store.check();
    expect(store.state.kind).toBe('current');
    expect(store.updateWaiting).toBe(false);
    await store.check();
    expect(updaterStatusText(store.state)).toBe('the platform `linux-x86_64` was not found in the response `platforms` object');
    // The install kind was asked once for all three checks.
    expect(deps.installKind).toHaveBeenCalledTimes(1);
    expect(store.installKind).toBe('appimage');
  });

  it('keeps an unknown or failed install kind as nothing', async () => {
    for (const answer of [async () => 'msi', async () => Promise.reject('no')]) {
      const { store } = makeStore({ installKind: vi.fn(answer) });
      expect(await store.resolveInstallKind()).toBeNull();
      expect(store.installKind).toBeNull();
    }
  });

  it('keeps a failed launch check silent and runs it once', async () => {
    const { store, deps } = makeStore({ check: vi.fn(async () => Promise.reject('Could not download https://u/: Connection refused')) });
    await store.checkOnLaunch();
    await store.checkOnLaunch();
    expect(store.state.kind).toBe('idle');
    expect(deps.check).toHaveBeenCalledTimes(1);
    await store.check();
    expect(store.state).toEqual({ kind: 'error', message: 'Could not download https://u/: Connection refused' });
  });

  it('applies only the newest check when an older one ends later', async () => {
    const launch = deferred<UpdateHandle | null>();
    const { store } = makeStore({ check: vi.fn().mockReturnValueOnce(launch.promise).mockResolvedValueOnce(handle('0.1.31')) });
    const slow = store.checkOnLaunch();
    await vi.waitFor(() => expect(store.state.kind).toBe('checking'));
    await store.check();
    expect(store.state).toMatchObject({ kind: 'available', version: '0.1.31' });
    launch.reject('Connection refused');
    await slow;
    expect(store.state).toMatchObject({ kind: 'available', version: '0.1.31' });
    // The newer handle is still the one that installs.
    await store.downloadAndInstall();
    expect(store.state).toEqual({ kind: 'ready', version: '0.1.31' });
  });
});

describe('UpdaterStore download and install', () => {
  it('follows progress events, then becomes ready; restart finishes first', async () => {
    const seen: unknown[] = [];
    const { store, calls } = makeStore({
      download: vi.fn(async (_h, on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 3000 } });
        seen.push({ ...store.state });
        on({ event: 'Progress', data: { chunkLength: 1000 } });
        on({ event: 'Progress', data: { chunkLength: 500 } });
        seen.push({ ...store.state });
        on({ event: 'Finished', data: null });
      })
    });
    await store.downloadAndInstall();
    expect(store.state.kind).toBe('idle');
    await store.check();
    await store.downloadAndInstall();
    expect(seen).toEqual([{ kind: 'downloading', received: 0, total: 3000 }, { kind: 'downloading', received: 1500, total: 3000 }]);
    expect(updaterStatusText(store.state)).toBe('Version 0.1.30 is ready — restart to finish');
    expect(store.canCheck).toBe(false);
    await store.restart();
    expect(calls).toEqual(['finish', 'restart']);
  });

  it('shows growing bytes without a total', async () => {
    const { store } = makeStore({
      download: vi.fn(async (_h, on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: null } });
        on({ event: 'Progress', data: { chunkLength: 2048 } });
        expect(store.state).toEqual({ kind: 'downloading', received: 2048, total: null });
        expect(progressText(2048, null)).toBe('2 KB');
      })
    });
    await store.check();
    await store.downloadAndInstall();
    expect(store.state.kind).toBe('ready');
  });

  it('does not call an install that replaced nothing ready', async () => {
    const text = 'Lorvek was installed by your system\'s package manager: update it there.';
    const { store } = makeStore({ install: vi.fn(async () => ({ installed: false, message: text })) });
    await store.check();
    await store.downloadAndInstall();
    expect(store.state).toEqual({ kind: 'manual', version: '0.1.30', message: text });
    expect(store.updateWaiting).toBe(false);
    expect(store.canCheck).toBe(true);
  });

  it('says how a system install is updated when the shell fetched nothing, and installs nothing', async () => {
    const text = "Lorvek was installed by your system's package manager: update it there.";
    const { store, deps } = makeStore({ download: vi.fn(async () => ({ installed: false, message: text })) });
    await store.check();
    await store.downloadAndInstall();
    expect(store.state).toEqual({ kind: 'manual', version: '0.1.30', message: text });
    expect(deps.install).not.toHaveBeenCalled();
    expect(deps.finishBeforeExit).not.toHaveBeenCalled();
  });

  it('turns a failed signature or restart into the error state', async () => {
    const { store } = makeStore({
      download: vi.fn(async () => Promise.reject('The signature was created with a different key than the one provided')),
      restart: vi.fn(async () => Promise.reject(new Error('  ')))
    });
    await store.check();
    await store.downloadAndInstall();
    expect(store.state).toEqual({ kind: 'error', message: 'The signature was created with a different key than the one provided' });
    await store.restart();
    expect(store.state).toEqual({ kind: 'error', message: CHECK_FAILED_TEXT });
  });

  it('runs the exit guard before install only on a Windows webview', async () => {
    const { store, calls } = makeStore({ userAgent: () => 'Mozilla/5.0 (Windows NT 10.0)' });
    await store.check();
    await store.downloadAndInstall();
    expect(calls).toEqual(['finish']);
  });
});

describe('failure texts and progress', () => {
  it.each([
    [NO_BRIDGE_TEXT, IN_APP_ONLY_TEXT],
    ['updater.check not allowed for window overlay', IN_APP_ONLY_TEXT],
    [new TypeError("Cannot read properties of undefined (reading 'check')"), IN_APP_ONLY_TEXT],
    [new TypeError('window.__LORVEK.updater.check is not a function'), IN_APP_ONLY_TEXT],
    ['', CHECK_FAILED_TEXT],
    [null, CHECK_FAILED_TEXT],
    ['  Could not fetch a valid release JSON from the remote \n', 'Could not fetch a valid release JSON from the remote']
  ])('%s → %s', (failure, text) => expect(updateFailureMessage(failure)).toBe(text));

  it('formats bytes and the progress line', () => {
    expect([999, 1499, 1_500_000, 2_345_000_000].map(formatBytes)).toEqual(['999 B', '1 KB', '1.5 MB', '2.3 GB']);
    expect(progressText(1_500_000, 3_000_000)).toBe('1.5 MB of 3.0 MB · 50%');
    expect(progressText(5000, 4000)).toBe('5 KB of 4 KB · 100%');
    expect(progressText(5000, 0)).toBe('5 KB');
  });

  it('delivers numbered events in order', () => {
    const got: string[] = [];
    const push = inOrder((e) => got.push(e.event));
    push({ seq: 1, event: 'Progress', data: { chunkLength: 1 } });
    expect(got).toEqual([]);
    push({ seq: 0, event: 'Started', data: { contentLength: null } });
    push({ seq: 2, event: 'Finished', data: null });
    expect(got).toEqual(['Started', 'Progress', 'Finished']);
  });
});
