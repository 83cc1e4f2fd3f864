import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RelayedReply } from '$lib/shared/api/client';
import { ExitGuard, exitDialogTexts, type ExitGuardDeps } from './exit-guard.svelte';
import { ApiClient } from '$lib/shared/api/client';
import { PovUploadStore } from '$lib/shared/upload/upload.svelte';

describe('ExitGuard', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  function guard(over: Partial<ExitGuardDeps> = {}) {
    const s = { busy: true, recording: true };
    const deps: ExitGuardDeps = {
      needed: () => s.busy,
      fileUploading: () => false,
      remaining: () => 2_500_000,
      recording: () => s.recording,
      stop: vi.fn(async () => void (s.recording = false)),
      now: () => Date.now(),
      ...over
    };
    return { g: new ExitGuard(deps), s, deps };
  }

  it('with nothing to send it answers at once and leaves the recording to the back end', async () => {
    const { g, s, deps } = guard();
    s.busy = false;
    expect(await g.finishBeforeExit('quit')).toBe('nothing');
    expect(deps.stop).not.toHaveBeenCalled();
  });

  it('stops the recording, then finishes as soon as the uploads are done; the wait is shared', async () => {
    const { g, s, deps } = guard();
    const first = g.finishBeforeExit('quit');
    const second = g.finishBeforeExit('update');
    expect(first).toBe(second);
    expect(g.state).toMatchObject({ kind: 'finishing', reason: 'quit', deadline: 90_000, stopping: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.stop).toHaveBeenCalledTimes(1);
    expect(g.state).toMatchObject({ stopping: false });
    await vi.advanceTimersByTimeAsync(5_000);
    s.busy = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(await first).toBe('finished');
    expect(g.state).toEqual({ kind: 'idle' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('times out after the wait, and quit anyway ends it at once', async () => {
    const { g } = guard();
    const timed = g.finishBeforeExit('quit', 10_000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await timed).toBe('timed-out');
    const abandoned = g.finishBeforeExit('quit');
    g.quitAnyway();
    expect(await abandoned).toBe('abandoned');
  });

  it('a failed stop is logged and the wait goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { g, s } = guard({ stop: async () => Promise.reject('Not recording') });
    const run = g.finishBeforeExit('quit');
    await vi.advanceTimersByTimeAsync(0);
    expect(warn).toHaveBeenCalledWith('Stopping the recording before exit failed', 'Not recording');
    s.busy = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(await run).toBe('finished');
    warn.mockRestore();
  });

  it('waits for a file upload that runs, says it is not picked up again, and finishes when it is sent', async () => {
    // The service stand-in answers initiate and complete; the file's transfer is held until released.
    const fetch = vi.fn(async (url: string | URL | Request) =>
      Response.json(String(url).endsWith('/initiate') ? { video_id: 'v1', upload_url: '/storage/up/v1' } : {})
    );
    let release: (r: RelayedReply) => void = () => undefined;
    const uploads = new PovUploadStore({
      client: new ApiClient({ baseUrl: 'http://service.test', fetch: fetch as typeof globalThis.fetch }),
      token: () => 'tok',
      transfer: () => new Promise<RelayedReply>((r) => (release = r))
    });
    const streams = { active: false };
    const { g } = guard({
      needed: () => uploads.isBusy || streams.active,
      fileUploading: () => uploads.isBusy,
      remaining: () => (streams.active ? 4_000_000 : null),
      recording: () => false
    });
    const sending = uploads.upload('s1', 'u1', 'Ayla', { path: '/v/a.mp4', name: 'a.mp4', size: 3, type: 'video/mp4' });
    await vi.advanceTimersByTimeAsync(0);
    expect(uploads.status).toBe('uploading');

    const run = g.finishBeforeExit('quit');
    const texts = () => (g.state.kind === 'finishing' ? exitDialogTexts(g.state, g.remaining, Date.now()) : null);
    expect(texts()).toMatchObject({
      line: 'Completing the upload…',
      body: 'The file being uploaded goes to the server before Lorvek quits. Waiting 90 s at most — an upload cut off here is not picked up again: upload the file again after Lorvek starts.'
    });
    // A stream that runs as well is the part that comes back at the next start.
    streams.active = true;
    await vi.advanceTimersByTimeAsync(300);
    expect(texts()?.line).toBe('4.0 MB left');
    expect(texts()?.body).toContain("the recording's unsent parts are picked up the next time Lorvek starts; a file upload cut off here must be uploaded again.");
    streams.active = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(g.state.kind).toBe('finishing');

    release({ status: 200, statusText: 'OK', text: '' });
    await vi.advanceTimersByTimeAsync(300);
    expect(await run).toBe('finished');
    expect(await sending).toBe('v1');
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{ stopping: true }, 2_500_000, 'Stopping the recording…'],
    [{ stopping: false }, 0, 'Completing the upload…'],
    [{ stopping: false }, 2_500_000_000, '2.5 GB left'],
    [{ stopping: false }, 12_340_000, '12.3 MB left']
  ])('the dialog line %#', (st, remaining, line) => {
    const t = exitDialogTexts({ kind: 'finishing', reason: 'update', deadline: 10_400, fileUpload: false, ...st }, remaining, 0);
    expect(t.line).toBe(line);
    expect(t.body).toContain('before Lorvek restarts. Waiting 11 s at most');
    expect([t.eyebrow, t.button]).toEqual(['Restarting to update', 'Restart anyway']);
  });
});
