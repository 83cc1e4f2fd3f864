/** Bodies of hostile or extreme shapes open in the document reader without holding up the page:
 * each is formatted or shown as plain text with its line, within its bound, and no task on the
 * page's thread runs longer than 100 ms meanwhile (long-task observer). */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

const ENABLED_KEY = 'lorvek.localRaid.enabled';
const GROUP = 'local-static';
const TOO_DEEP = 'This document is too deeply nested to format; showing it as plain text.';
const LONGEST_TASK_MS = 100;
const SHOWN_WITHIN_MS = 30_000;

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
  expect(foreign).toEqual([]);
});

function table(bytes: number): string {
  const rows = ['| Mechanic | Aki | Bo | Cy |', '| --- | --- | --- | --- |'];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const row = `| Tower ${i} at ${i % 10}:${String(i % 60).padStart(2, '0')} | **N** | _S_ | [w](https://example.com/${i}) |`;
    rows.push(row);
    size += row.length + 1;
  }
  return rows.join('\n');
}

const CASES: { name: string; body: string; plain: boolean; text: string }[] = [
  { name: 'quotes nested 3,000 deep', body: '> '.repeat(3000) + 'deep', plain: true, text: 'deep' },
  { name: 'a list nested 1,000 deep', body: Array.from({ length: 1000 }, (_, i) => `${'  '.repeat(i)}- item ${i}`).join('\n'), plain: true, text: 'item 999' },
  { name: '20,000 emphasis markers', body: '*a '.repeat(20_000), plain: false, text: 'a' },
  { name: '5,000 unclosed links', body: '[a'.repeat(5_000), plain: false, text: '[a[a' },
  { name: 'a 1 MB table', body: table(1_000_000), plain: false, text: 'Tower 0 at 0:00' }
];

describe('document reader on bodies of every shape', () => {
  it.each(CASES)('$name', { timeout: 120_000 }, async ({ name, body, plain, text }) => {
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript((key) => {
      localStorage.setItem(key, 'true');
      const w = window as unknown as { __longTasks: number[] };
      w.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__longTasks.push(e.duration, e.startTime);
      }).observe({ type: 'longtask' });
    }, ENABLED_KEY);
    await page.goto(app.origin + '/');
    await page.getByTestId('lv-root').waitFor();
    await expect.poll(() => readLocalDatabase(page).then((db) => !!db).catch(() => false), { timeout: 10_000 }).toBe(true);
    const db = await readLocalDatabase<{ documents: Record<string, unknown>[] }>(page);
    const now = '2026-03-14T19:30:00.000Z';
    db.documents = db.documents.filter((d) => d.id !== 'shape' && d.id !== 'warm');
    db.documents.push({
      id: 'warm', group_id: GROUP, title: 'Warm up', encounter_key: null, encounter_name: null, body: '# Warm\n\nup', rev: 1,
      updated_by: 'local-user', updated_by_name: 'Local Player', updated_at: now, created_at: now, images: []
    });
    db.documents.push({
      id: 'shape', group_id: GROUP, title: name, encounter_key: null, encounter_name: null, body, rev: 1, updated_by: 'local-user',
      updated_by_name: 'Local Player', updated_at: now, created_at: now, images: []
    });
    await writeLocalDatabase(page, db);
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    const row = page.getByTestId('document-row').filter({ hasText: name });
    await row.waitFor({ timeout: 20_000 });
    // Only what opening the document costs is counted: the app's start and the document page's
    // first load (its code) are behind us.
    await page.getByTestId('document-row').filter({ hasText: 'Warm up' }).click();
    await page.locator('article.dr__text[data-state="formatted"]').waitFor({ timeout: 20_000 });
    await page.goBack();
    await row.waitFor({ timeout: 20_000 });
    // Counting starts once the page's thread has gone idle after the way back (bounded).
    await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r(null), { timeout: 10_000 })));
    await page.evaluate(() => ((window as unknown as { __longTasks: number[] }).__longTasks = []));
    const clickedAt = await page.evaluate(() => performance.now());
    await row.click();
    const article = page.locator('article.dr__text');
    await page.waitForFunction(() => {
      const state = document.querySelector('article.dr__text')?.getAttribute('data-state');
      return state !== undefined && state !== null && state !== 'rendering';
    }, undefined, { timeout: SHOWN_WITHIN_MS, polling: 100 });
    expect(await article.getAttribute('data-state')).toBe(plain ? 'deep' : 'formatted');
    if (plain) {
      expect(await article.locator('.doc-fallback').textContent()).toBe(TOO_DEEP);
      expect((await article.locator('pre.doc-plain').allTextContents()).join('')).toBe(body);
    }
    expect(await article.textContent()).toContain(text);
    if (name === 'a 1 MB table') expect(await article.locator('tbody tr').count()).toBe(body.split('\n').length - 2);
    const tasks = await page.evaluate(() => (window as unknown as { __longTasks: number[] }).__longTasks);
    const durations = tasks.filter((_, i) => i % 2 === 0);
    const when = tasks.filter((_, i) => i % 2 === 1).map((t) => Math.round(t - clickedAt));
    expect(Math.max(0, ...durations), `longest task on the page's thread, ms (tasks ${durations.map((d, i) => `${Math.round(d)} at +${when[i]}`).join(', ')})`).toBeLessThanOrEqual(LONGEST_TASK_MS);
    expect(errors).toEqual([]);
    await page.close();
  });
});
