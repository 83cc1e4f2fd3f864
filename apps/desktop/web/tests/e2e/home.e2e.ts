import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode as enterLocal, type ErrorPage } from '../harness/app-page';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { readLocalDatabase } from '../harness/local-database';

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];

const T0 = Date.UTC(2026, 11, 15, 19, 0, 0);
// Newest first, as the back end sends them.
const RECENT = [
  { file_path: '/home/p/Videos/Lorvek/recording_20261215_190000/capture.mp4', file_name: 'capture.mp4', size_bytes: 1536, modified_at_epoch_ms: T0 },
  { file_path: '/home/p/Videos/Lorvek/clips/pull-3.mkv', file_name: 'pull-3.mkv', size_bytes: 1024 ** 3, modified_at_epoch_ms: T0 - 3_600_000 },
  { file_path: '/home/p/Videos/Lorvek/odd/raw', file_name: 'raw', size_bytes: 1023, modified_at_epoch_ms: T0 - 7_200_000 }
];

beforeAll(async () => {
  app = await serveBuild();
});
afterAll(async () => {
  await app?.close();
});
// A fresh profile per test: each starts from an empty local database.
beforeEach(async () => {
  browser = await launchChromium();
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

function enterLocalMode(recent: unknown = RECENT): Promise<ErrorPage> {
  return enterLocal(browser, app.origin, { commands: { get_recent_recordings: { ok: recent } } });
}

const titles = (page: Page) => page.getByTestId('session-title').allTextContents();
const row = (page: Page, title: string) => page.getByTestId('session-row').filter({ hasText: title });

async function storedSessions(page: Page): Promise<{ id: string; title: string; favorited_at?: string | null }[]> {
  return (await readLocalDatabase<{ sessions: { id: string; title: string; favorited_at?: string | null }[] }>(page)).sessions;
}

async function createSession(page: Page, title: string, startsAt = ''): Promise<void> {
  await page.getByRole('button', { name: '+ New raid night' }).click();
  const sheet = page.getByRole('dialog', { name: 'New raid night' });
  await sheet.getByLabel('Title').fill(title);
  if (startsAt) await sheet.getByLabel('Starts at (optional)').fill(startsAt);
  await sheet.getByRole('button', { name: 'Create raid night' }).click();
  // The new session opens at once; come back to the list.
  await page.waitForURL((u) => /^\/static\/[^/]+\/session\/[^/]+$/.test(u.pathname));
  await page.goto(app.origin + '/');
  await page.getByTestId('session-list').waitFor();
}

describe('home in local mode', () => {
  it('shows the local group, the seeded night and the recent captures from the back end', async () => {
    const page = await enterLocalMode();
    expect(await page.getByTestId('dashboard-title').textContent()).toBe('Local Static');
    expect(await page.getByTestId('dashboard-meta').textContent()).toBe("1 member · 0 GB / 1 TB used · you're the owner");
    expect(await titles(page)).toEqual(['Today Raid Night']);
    expect(await row(page, 'Today Raid Night').textContent()).toContain('IN PROGRESS');
    expect(await page.getByTestId('session-summary').textContent()).toBe('1 raid night · 1 in progress');

    await page.getByTestId('recent-capture').first().waitFor();
    const captures = page.getByTestId('recent-capture');
    expect(await captures.count()).toBe(3);
    expect(await page.getByTestId('capture-type').allTextContents()).toEqual(['MP4', 'MKV', 'FILE']);
    expect(await page.getByTestId('capture-size').allTextContents()).toEqual(['1.5 KiB', '1.0 GiB', '1023 B']);
    expect(await captures.first().getAttribute('class')).toContain('first');
    expect(await captures.nth(1).getAttribute('class')).not.toContain('first');
    expect(page.errors).toEqual([]);
  });

  it('without recordings, or without a back end, the captures list says there are none', async () => {
    const page = await enterLocalMode(null);
    await page.getByText('No local captures yet. Hit Record to grab your first POV.').waitFor();
    await page.evaluate(() => window.__lorvekFake!.set('get_recent_recordings', { err: 'no back end' }));
    await page.reload();
    await page.getByText('No local captures yet. Hit Record to grab your first POV.').waitFor();
  });

  it('a night made in the sheet appears; the filter narrows the list and keeps the summary whole', async () => {
    const page = await enterLocalMode();
    // A start time in a week's time makes it upcoming.
    const d = new Date(Date.now() + 7 * 86_400_000);
    const pad = (n: number) => String(n).padStart(2, '0');
    const local = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T20:30`;
    await createSession(page, '  Prog night  ', local);
    // In progress first, then upcoming.
    expect(await titles(page)).toEqual(['Today Raid Night', 'Prog night']);
    const stored = (await storedSessions(page)).find((s) => s.title === 'Prog night') as { scheduled_for?: string };
    expect(stored.scheduled_for).toBe(new Date(local).toISOString());

    await page.getByRole('group', { name: 'Filter raid nights' }).getByRole('button', { name: 'UPCOMING' }).click();
    expect(await titles(page)).toEqual(['Prog night']);
    expect(await page.getByTestId('session-summary').textContent()).toBe('2 raid nights · 1 in progress · 1 upcoming');
    await page.getByRole('button', { name: 'NEEDS SYNC' }).click();
    expect(await page.getByTestId('no-sessions').textContent()).toBe('No raid nights match this filter.');
    await page.getByRole('button', { name: 'ALL' }).click();
    expect(await titles(page)).toHaveLength(2);
  });

  it('the sheet refuses a blank title and Cancel creates nothing', async () => {
    const page = await enterLocalMode();
    await page.getByRole('button', { name: '+ New raid night' }).click();
    const sheet = page.getByRole('dialog', { name: 'New raid night' });
    expect(await sheet.getByLabel('Title').inputValue()).toMatch(/^\p{L}+ · \p{L}+\.? \d{1,2}$/u);
    await sheet.getByLabel('Title').fill('   ');
    expect(await sheet.getByRole('button', { name: 'Create raid night' }).isDisabled()).toBe(true);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    expect(await sheet.count()).toBe(0);
    expect((await storedSessions(page)).map((s) => s.title)).toEqual(['Today Raid Night']);
  });

  it('favourites change one at a time: a second star pressed while the first change runs is ignored', async () => {
    const page = await enterLocalMode();
    await createSession(page, 'Second night');
    const stars = page.getByRole('button', { name: 'Favorite raid night', exact: true });
    expect(await stars.count()).toBe(2);
    // Both presses land before the first reply can arrive.
    await page.evaluate(() => {
      const buttons = [...document.querySelectorAll<HTMLButtonElement>('[data-testid="session-row"] button[aria-label="Favorite raid night"]')];
      buttons[0].click();
      buttons[1].click();
    });
    await page.getByRole('button', { name: 'Unfavorite raid night', exact: true }).waitFor();
    expect(await page.getByRole('button', { name: 'Unfavorite raid night', exact: true }).count()).toBe(1);
    const first = (await titles(page))[0];
    expect(await row(page, first).getByRole('button', { name: 'Unfavorite raid night', exact: true }).getAttribute('aria-pressed')).toBe('true');
    let stored = await storedSessions(page);
    expect(stored.filter((s) => s.favorited_at).map((s) => s.title)).toEqual([first]);

    // Once it settled, the other one changes too, and the first one can be turned off again.
    await page.getByRole('button', { name: 'Favorite raid night', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Unfavorite raid night', exact: true }).count()).toBe(2);
    await row(page, first).getByRole('button', { name: 'Unfavorite raid night', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Unfavorite raid night', exact: true }).count()).toBe(1);
    stored = await storedSessions(page);
    expect(stored.filter((s) => s.favorited_at).map((s) => s.title)).toEqual([first === 'Second night' ? 'Today Raid Night' : 'Second night']);
  });

  it('a night deleted through the sheet disappears; Cancel and the scrim keep it', async () => {
    const page = await enterLocalMode();
    await createSession(page, 'Doomed night');
    await row(page, 'Doomed night').getByRole('button', { name: 'Delete raid night', exact: true }).click();
    const sheet = page.getByRole('dialog', { name: 'Delete raid night', exact: true });
    expect(await sheet.getByRole('heading').textContent()).toBe('“Doomed night”');
    expect(await sheet.textContent()).toContain('it removes the raid night for everyone in Local Static.');
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    expect(await sheet.count()).toBe(0);
    await row(page, 'Doomed night').getByRole('button', { name: 'Delete raid night', exact: true }).click();
    // A click on the sheet's own surface does not cancel; one on the scrim does.
    await sheet.getByRole('heading').click();
    expect(await sheet.count()).toBe(1);
    await page.getByTestId('delete-session-scrim').click({ position: { x: 5, y: 5 } });
    expect(await sheet.count()).toBe(0);
    expect(await titles(page)).toContain('Doomed night');

    await row(page, 'Doomed night').getByRole('button', { name: 'Delete raid night', exact: true }).click();
    await sheet.getByRole('button', { name: 'Delete raid night', exact: true }).click();
    await expect.poll(() => titles(page)).toEqual(['Today Raid Night']);
    expect(await sheet.count()).toBe(0);
    await page.reload();
    await page.getByTestId('session-list').waitFor();
    expect(await titles(page)).toEqual(['Today Raid Night']);
    expect((await storedSessions(page)).map((s) => s.title)).toEqual(['Today Raid Night']);
  });

  it('/group/<id> replaces itself with the roster page, so Back skips it', async () => {
    const page = await enterLocalMode();
    await page.goto(app.origin + '/group/local%20g1');
    await page.waitForURL((u) => u.pathname === '/static/local%20g1');
    await page.goBack();
    await page.waitForURL((u) => u.pathname === '/');
    await page.getByTestId('session-list').waitFor();
  });
});
