import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The archive pages in local mode over a seeded night of pulls: the built app, a real IndexedDB,
// nothing leaves the origin.
let app: ServedApp;
let browser: LaunchedChromium | undefined;
const foreign: string[] = [];
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';
const PULLS = 1234;
const MINUTE = 60_000;

type Db = { sessions: { id: string }[]; pulls: Record<string, unknown>[]; videos: Record<string, unknown>[]; comments: Record<string, unknown>[] };

beforeAll(async () => {
  app = await serveBuild();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await app?.close();
});
afterEach(async () => {
  await browser?.close();
  browser = undefined;
  expect(foreign).toEqual([]);
});

/** Local mode on, with `night` (run in the page, so in its time zone) adding records to the database. */
async function openLocal(night: (db: Db, now: number) => Db, timezoneId?: string): Promise<ErrorPage> {
  browser = await launchChromium(timezoneId ? { timezoneId } : {});
  await confineToOrigin(browser.context, app.origin, foreign);
  const page = await enterLocalMode(browser, app.origin);
  const db = await readLocalDatabase<Db>(page);
  await writeLocalDatabase(page, night(db, Date.now()));
  return page;
}

/** 1,234 pulls on the seed night, every tenth a clear; the first carries a report without a fight index. */
function bigNight(db: Db, now: number): Db {
  const sid = db.sessions[0].id;
  for (let i = 0; i < PULLS; i++) {
    const at = new Date(now - (PULLS - i) * MINUTE).toISOString();
    db.pulls.push({
      id: `pull-${i}`,
      session_id: sid,
      title: `Pull ${i + 1}`,
      status: i % 10 === 0 ? 'clear' : 'wipe',
      duration_ms: 30_000,
      encounter_key: 'm5s',
      started_at: at,
      created_at: at,
      fflogs_report_id: i < 2 ? 'aBcD' : null,
      fflogs_fight_index: i === 1 ? 4 : null
    });
  }
  db.videos.push({ id: 'pov-lone', session_id: sid, fight_id: null, player_name: 'Lone Healer', state: 'ready', file_size_bytes: 1_500_000_000, duration_ms: 600_000, created_at: new Date(now).toISOString() });
  return db;
}

async function visit(page: Page, path: string): Promise<void> {
  await page.goto(app.origin + path);
  await page.getByTestId('archive-rows').or(page.locator('.lv-empty')).first().waitFor();
}

const rowResults = (page: Page) => page.getByTestId('pull-result').allTextContents();

describe('archive pages in local mode', () => {
  it('history filters to clears, counts every attempt and keeps the last switch', async () => {
    const page = await openLocal(bigNight);
    await visit(page, '/history');
    const totals = page.getByTestId('archive-totals');
    await expect.poll(() => totals.textContent(), { timeout: 10_000 }).toBe('Showing 200 of 1,234 attempts · 10h 17m 0s');
    expect(await page.getByTestId('archive-pull-row').count()).toBe(200);
    // No uploading in local mode, so no such filter.
    expect(await page.getByRole('group', { name: 'Filter' }).getByRole('button').allTextContents()).toEqual(['All', 'Successes']);
    await page.screenshot({ path: join(ARTIFACTS, 'archive-history.png'), fullPage: false });

    await page.getByRole('button', { name: 'Successes' }).click();
    await expect.poll(() => totals.textContent(), { timeout: 10_000 }).toBe('124 attempts · 1h 2m 0s');
    expect(new Set(await rowResults(page))).toEqual(new Set(['CLEAR']));
    expect(await page.getByTestId('archive-pull-row').count()).toBe(124);
    expect(await page.getByRole('button', { name: 'Successes' }).getAttribute('aria-pressed')).toBe('true');

    // Back and forth at once: the page settles on the last choice.
    await page.getByRole('button', { name: 'All' }).click();
    await page.getByRole('button', { name: 'Successes' }).click();
    await page.getByRole('button', { name: 'All' }).click();
    await expect.poll(() => totals.textContent(), { timeout: 10_000 }).toBe('Showing 200 of 1,234 attempts · 10h 17m 0s');
    expect(new Set(await rowResults(page))).toEqual(new Set(['WIPE', 'CLEAR']));

    // Rows open the session page at the attempt.
    await page.getByTestId('archive-pull-row').first().click();
    await page.waitForURL((u) => u.pathname.startsWith(`/static/${GID}/session/`));
    expect(new URL(page.url()).search).toBe('?pull=pull-1233');
    expect(page.errors).toEqual([]);
  });

  it('parses tag a report without a fight index as the first fight; a POV without a segment opens by its id alone', async () => {
    const page = await openLocal(bigNight);
    await visit(page, '/parses');
    expect(await page.getByTestId('pull-title').allTextContents()).toEqual(['Pull 2', 'Pull 1']);
    expect(await page.getByTestId('pull-tag').allTextContents()).toEqual(['#4', '#1']);
    await page.screenshot({ path: join(ARTIFACTS, 'archive-parses.png') });

    await visit(page, '/library');
    expect(await page.getByTestId('video-size').allTextContents()).toEqual(['1.5 GB']);
    await page.screenshot({ path: join(ARTIFACTS, 'archive-library.png') });
    await page.getByTestId('library-video-row').click();
    await page.waitForURL((u) => u.pathname.startsWith(`/static/${GID}/session/`));
    expect(new URL(page.url()).search).toBe('?pov=pov-lone');
    expect(page.errors).toEqual([]);
  });

  it('the timeline east of UTC+12 shows the chosen day, and steps between days', async () => {
    const page = await openLocal((db) => db, 'Pacific/Auckland');
    // Entries just after local midnight and just before the next: the very edges of the day, as
    // the page's own clock and zone place them.
    const at = await page.evaluate(() => {
      const d = new Date();
      const t = (dayOffset: number, h: number, m: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + dayOffset, h, m).toISOString();
      return { early: t(0, 0, 30), late: t(0, 23, 30), yesterday: t(-1, 21, 0), noon: t(0, 12, 0) };
    });
    const db = await readLocalDatabase<Db>(page);
    const sid = db.sessions[0].id;
    db.pulls.push(
      { id: 'early', session_id: sid, title: 'Early pull', status: 'wipe', started_at: at.early, created_at: at.early },
      { id: 'late', session_id: sid, title: 'Late pull', status: 'clear', started_at: at.late, created_at: at.late },
      { id: 'yesterday', session_id: sid, title: 'Yesterday pull', status: 'wipe', started_at: at.yesterday, created_at: at.yesterday }
    );
    db.comments.push({ id: 'note-1', session_id: sid, body: 'Tank swap late', created_at: at.noon });
    await writeLocalDatabase(page, db);
    await page.goto(app.origin + '/timeline');
    const titles = page.getByTestId('entry-title');
    await titles.first().waitFor();
    const today = await page.evaluate(() => {
      const d = new Date();
      return `${d.toLocaleDateString(undefined, { weekday: 'long' })} · ${d.toLocaleDateString(undefined, { month: 'short' })} ${d.getDate()}`;
    });
    expect(await page.locator('h1').textContent()).toBe(today);
    expect(await titles.allTextContents()).toEqual(['Late pull', 'Comment', 'Early pull']);
    expect(await page.getByTestId('entry-time').allTextContents()).toEqual(['23:30', '12:00', '00:30']);
    expect(await page.getByTestId('entry-kind').allTextContents()).toEqual(['Pull', 'Note', 'Pull']);
    expect(await page.getByText('3 events on this day').count()).toBe(1);
    const todayButton = page.getByRole('button', { name: 'Today' });
    expect(await todayButton.isDisabled()).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, 'archive-timeline.png') });

    await page.getByRole('button', { name: 'Previous day' }).click();
    await expect.poll(() => titles.allTextContents(), { timeout: 10_000 }).toEqual(['Yesterday pull']);
    expect(await page.getByText('1 event on this day').count()).toBe(1);
    expect(await todayButton.isDisabled()).toBe(false);
    await page.getByRole('button', { name: 'Previous day' }).click();
    await page.getByTestId('timeline-empty').waitFor();

    await todayButton.click();
    await expect.poll(() => titles.allTextContents(), { timeout: 10_000 }).toEqual(['Late pull', 'Comment', 'Early pull']);
    // A note opens its session without a query.
    await titles.nth(1).click();
    await page.waitForURL((u) => u.pathname.startsWith(`/static/${GID}/session/`));
    expect(new URL(page.url()).search).toBe('');
    expect(page.errors).toEqual([]);
  });
});
