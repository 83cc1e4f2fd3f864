/**
 * Starts the machine's Chromium (/usr/bin/chromium) through playwright-core: headless, no GPU, no
 * network services of its own, a fresh profile folder that is removed on close. No browser is downloaded.
 *
 *   const browser = await launchChromium();
 *   const page = await browser.newPage();
 *   ...
 *   await browser.close();                    // also removes the profile
 *
 * `CHROMIUM_PATH` overrides the executable.
 */
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

export interface LaunchedChromium {
  context: BrowserContext;
  newPage(): Promise<Page>;
  close(): Promise<void>;
}

export async function launchChromium(opts: { timeoutMs?: number } = {}): Promise<LaunchedChromium> {
  const profile = await mkdtemp(join(tmpdir(), 'lorvek-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: opts.timeoutMs ?? 30_000,
    viewport: { width: 1400, height: 900 }
  });
  context.setDefaultTimeout(10_000);
  let closed: Promise<void> | null = null;
  return {
    context,
    newPage: () => context.newPage(),
    close() {
      closed ??= context
        .close()
        .catch(() => undefined)
        .then(() => rm(profile, { recursive: true, force: true }));
      return closed;
    }
  };
}
