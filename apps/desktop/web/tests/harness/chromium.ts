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
 *
 * The built app talks to the service address it was built with (by default http://localhost:3000).
 * `routeServiceTo(page, svc.url)` sends those requests to a fake service on its loopback port instead:
 *   await routeServiceTo(page, svc.url);
 *   await page.goto(app.origin + '/login');
 */
import { chromium, type BrowserContext, type Page, type Route } from 'playwright-core';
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

export async function launchChromium(opts: { timeoutMs?: number; timezoneId?: string } = {}): Promise<LaunchedChromium> {
  const profile = await mkdtemp(join(tmpdir(), 'lorvek-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: opts.timeoutMs ?? 30_000,
    viewport: { width: 1400, height: 900 },
    ...(opts.timezoneId ? { timezoneId: opts.timezoneId } : {})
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

/** The service address of a default build. */
export const BUILT_SERVICE_URL = 'http://localhost:3000';

/** Answers every request to `serviceBase` from `targetBase` (a fake service), path and query kept. */
export async function routeServiceTo(page: Page, targetBase: string, serviceBase: string = BUILT_SERVICE_URL): Promise<void> {
  const base = serviceBase.replace(/\/+$/, '');
  await page.route(
    (url) => url.origin === new URL(base).origin,
    async (route: Route) => {
      const u = new URL(route.request().url());
      try {
        const response = await route.fetch({ url: targetBase + u.pathname + u.search, timeout: 15_000 });
        await route.fulfill({ response });
      } catch {
        await route.abort('connectionrefused');
      }
    }
  );
}

/**
 * Keeps every page of the context on the app's own origin: anything else is recorded in `foreign`
 * and aborted, so nothing leaves the machine.
 *   const foreign: string[] = [];
 *   await confineToOrigin(browser.context, app.origin, foreign);
 */
export async function confineToOrigin(context: BrowserContext, origin: string | string[], foreign: string[]): Promise<void> {
  const allowed = (Array.isArray(origin) ? origin : [origin]).map((o) => o + '/');
  await context.route('**/*', (route: Route) => {
    const url = route.request().url();
    if (allowed.some((o) => url.startsWith(o)) || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    foreign.push(url);
    return route.abort();
  });
}
