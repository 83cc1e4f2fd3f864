import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen, minimizeWindow, openFileDialog, onCloseRequested, localFileUrl } from './bridge';

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('without a bridge', () => {
  it.each([
    ['invoke', () => invoke('get_settings')],
    ['listen', () => listen('hotkey-action', () => {})],
    ['window operation', () => minimizeWindow()],
    ['file dialog', () => openFileDialog({ multiple: true })]
  ])('%s rejects with a "not allowed" text', async (_name, call) => {
    (globalThis as { window?: unknown }).window = {};
    await expect(call()).rejects.toMatch(/not allowed/);
  });
});

import { listenScoped } from './bridge';
import { installFakeBridge, uninstallFakeBridge } from '../../../tests/harness/fake-bridge';
import { vi } from 'vitest';

describe('listening for a component', () => {
  afterEach(() => uninstallFakeBridge());

  it('delivers events while subscribed and stops after teardown', async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    const stop = listenScoped('hotkey-action', (e) => seen.push(e.payload));
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.emit('hotkey-action', { action: 'lorvek.stop' })).toBe(1);
    stop();
    expect(fake.listenerCount('hotkey-action')).toBe(0);
    fake.emit('hotkey-action', { action: 'lorvek.save-buffer' });
    expect(seen).toEqual([{ action: 'lorvek.stop' }]);
  });

  it('a teardown before the subscription is in place unsubscribes once it is', async () => {
    const fake = installFakeBridge();
    const handler = vi.fn();
    const stop = listenScoped('session-segment-started', handler);
    stop();
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.listenerCount('session-segment-started')).toBe(0);
    fake.emit('session-segment-started', {});
    expect(handler).not.toHaveBeenCalled();
  });

  it('a failed subscription is logged with the event name and otherwise ignored', async () => {
    installFakeBridge({}, { listenFails: ['game-process-changed'] });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stop = listenScoped('game-process-changed', () => {});
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('game-process-changed'));
    expect(() => stop()).not.toThrow();
    warn.mockRestore();
  });
});

describe('shell operations', () => {
  afterEach(() => uninstallFakeBridge());

  it('reach the shell with their options, and a prevented close keeps the window', async () => {
    const fake = installFakeBridge({ 'shell:dialog.open': { ok: ['/v/a.mp4', '/v/b.mkv'] } });
    await expect(openFileDialog({ title: 'Pick', multiple: true })).resolves.toEqual(['/v/a.mp4', '/v/b.mkv']);
    let keep = true;
    await onCloseRequested((e) => {
      if (keep) e.preventDefault();
    });
    fake.emit('shell://close-requested', {});
    await new Promise((r) => setTimeout(r, 0));
    keep = false;
    fake.emit('shell://close-requested', {});
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.shellCalls.map((c) => c.command)).toEqual(['dialog.open', 'window.destroy']);
    expect(fake.shellCalls[0].args).toEqual({ title: 'Pick', multiple: true });
    expect(localFileUrl('/home/a b/x#1.mp4')).toBe('lorvek-file://localhost/%2Fhome%2Fa%20b%2Fx%231.mp4');
  });
});
