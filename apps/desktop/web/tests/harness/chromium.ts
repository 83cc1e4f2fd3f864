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
 * Every page of every browser launched here is watched for uncaught errors and unhandled rejections
 * ('pageerror'); the browser tests' setup file (tests/harness/page-errors.setup.ts) fails each test
 * during which a page raised one. A test that provokes such an error on purpose calls
 * `expectPageErrors()`, and may take them with `takePageErrors()` to assert on them itself.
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

// What pages raised since the last takePageErrors(), and whether the running test expects it.
const raised: string[] = [];
let expected = false;

/** The running test provokes page errors on purpose: the check at its end leaves them to the test. */
export function expectPageErrors(): void {
  expected = true;
}

/** The page errors raised since they were last taken, each "<page address>: <error>"; clears them. */
export function takePageErrors(): string[] {
  return raised.splice(0);
}

/** For the check after each test: what is left of the test's page errors, and whether it expected
 * them; clears both for the next test. */
export function endTestPageErrors(): { errors: string[]; expected: boolean } {
  const left = { errors: takePageErrors(), expected };
  expected = false;
  return left;
}

function watchPage(page: Page): void {
  page.on('pageerror', (e) => raised.push(`${page.url()}: ${e.stack ?? String(e)}`));
}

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
  for (const page of context.pages()) watchPage(page);
  context.on('page', watchPage);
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
