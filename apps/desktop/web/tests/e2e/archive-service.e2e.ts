import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The history page against a fake web service, whose replies can be held back.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test', timezone: null };
const pull = (id: string, status: string, uploaded = false) => ({
  id, session_id: 's1', group_id: 'g9', title: id, encounter_key: null, status, succeeded: status === 'clear', uploaded,
  duration_ms: 60_000, started_at: null, created_at: new Date().toISOString(), fflogs_report_id: null, fflogs_fight_index: null
});

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 90_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups', () => []);
  svc.route('GET', '/api/groups/games', () => []);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/invites/mine', () => []);
});
afterEach(async () => {
  await svc?.close();
});

function open(path: string, before?: (page: Page) => Promise<unknown>): Promise<Page> {
  return openSignedIn(browser, app.origin, svc.url, path, { before });
}

/** Marks `window.__bodyRead[part]` once the page has read the body of a reply whose address holds `part`. */
function markBodyRead(page: Page, part: string): Promise<unknown> {
  return page.addInitScript((p) => {
    const seen: Record<string, boolean> = {};
    (window as unknown as { __bodyRead: Record<string, boolean> }).__bodyRead = seen;
    const text = Response.prototype.text;
    Response.prototype.text = function (this: Response) {
      const read = text.call(this);
      // Registered before the page's own await, so the page's handling of the text runs right after.
      if (this.url.includes(p)) void read.then(() => (seen[p] = true), () => undefined);
      return read;
    };
  }, part);
}

describe('history against the service', () => {
  it('drops the reply of a filter the user already left', async () => {
    svc.route('GET', '/api/library/pulls', (req) =>
      req.query.get('outcome') === 'success' ? { json: [pull('late-clear', 'clear')], delayMs: 1500 } : [pull('a-wipe', 'wipe'), pull('b-up', 'clear', true)]
    );
    svc.route('GET', '/api/library/pulls/totals', (req) => (req.query.get('outcome') ? { count: 1, duration_ms: 60_000 } : { count: 2, duration_ms: 120_000 }));
    const LATE = '/api/library/pulls?outcome=success';
    const page = await open('/history', (p) => markBodyRead(p, LATE));
    const titles = page.getByTestId('pull-title');
    await titles.nth(1).waitFor();
    expect(await titles.allTextContents()).toEqual(['a-wipe', 'b-up']);
    // Signed in to the service, the Uploaded filter is offered, and rows say where they live.
    expect(await page.getByRole('group', { name: 'Filter' }).getByRole('button').allTextContents()).toEqual(['All', 'Successes', 'Uploaded']);
    expect(await page.getByTestId('pull-tag').allTextContents()).toEqual(['Local', 'Uploaded']);

    await page.getByRole('button', { name: 'Successes' }).click();
    await page.getByRole('button', { name: 'All' }).click();
    // The held reply has reached the page's code, and the second "All" reply is on the page: only
    // then would a stale reply that was not dropped show.
    await expect.poll(() => page.evaluate((p) => (window as unknown as { __bodyRead: Record<string, boolean> }).__bodyRead[p] === true, LATE), { timeout: 10_000 }).toBe(true);
    await expect.poll(() => page.getByTestId('archive-totals').textContent(), { timeout: 10_000 }).toBe('2 attempts · 2m 0s');
    expect(await titles.allTextContents()).toEqual(['a-wipe', 'b-up']);
    expect(svc.requests.filter((r) => r.pathname === '/api/library/pulls').map((r) => r.path)).toEqual([
      '/api/library/pulls?limit=200',
      '/api/library/pulls?outcome=success&limit=200',
      '/api/library/pulls?limit=200'
    ]);
    expect(svc.requests.filter((r) => r.pathname === '/api/library/pulls/totals').map((r) => r.path)).toEqual([
      '/api/library/pulls/totals',
      '/api/library/pulls/totals?outcome=success',
      '/api/library/pulls/totals'
    ]);
    await page.close();
  });

  it('shows a failed list with its message, keeps the filter bar, and a failed total as no line', async () => {
    svc.route('GET', '/api/library/pulls', (req) =>
      req.query.get('uploaded') === 'true' ? [] : { status: 500, json: { error: 'boom', message: 'Archive exploded', status: 500 } }
    );
    svc.route('GET', '/api/library/pulls/totals', () => ({ status: 500, json: { error: 'boom', message: 'no', status: 500 } }));
    const page = await open('/history');
    await page.getByText('Couldn’t load history').waitFor();
    await page.getByText('Archive exploded').waitFor();
    await page.getByRole('button', { name: 'Uploaded' }).click();
    await page.getByText('Nothing under Uploaded').waitFor();
    expect(await page.getByTestId('archive-totals').textContent()).toBe('');
    await page.close();
  });
});
