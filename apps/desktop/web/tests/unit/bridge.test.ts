import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen, shellOp } from '$lib/shared/bridge';

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('without a bridge', () => {
  it.each([
    ['invoke', () => invoke('get_settings')],
    ['listen', () => listen('hotkey-action', () => {})],
    ['shell', () => shellOp('window.minimize')]
  ])('%s rejects with a "not allowed" text', async (_name, call) => {
    (globalThis as { window?: unknown }).window = {};
    await expect(call()).rejects.toMatch(/not allowed/);
  });
});
