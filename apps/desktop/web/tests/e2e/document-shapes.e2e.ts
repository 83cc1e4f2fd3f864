/** Bodies of hostile or extreme shapes open in the document reader: each is formatted or shown as
 * plain text with its line, within its bound, and the page raises no error. How long the page's thread
 * is held meanwhile is measured by the documents bench, not here. */
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

const ENABLED_KEY = 'lorvek.localRaid.enabled';
const GROUP = 'local-static';
const TOO_DEEP = 'This document is too deeply nested to format; showing it as plain text.';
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
    await page.addInitScript((key) => localStorage.setItem(key, 'true'), ENABLED_KEY);
    await page.goto(app.origin + '/');
    await page.getByTestId('lv-root').waitFor();
    await expect.poll(() => readLocalDatabase(page).then((db) => !!db).catch(() => false), { timeout: 10_000 }).toBe(true);
    const db = await readLocalDatabase<{ documents: Record<string, unknown>[] }>(page);
    const now = '2026-03-14T19:30:00.000Z';
    db.documents = db.documents.filter((d) => d.id !== 'shape');
    db.documents.push({
      id: 'shape', group_id: GROUP, title: name, encounter_key: null, encounter_name: null, body, rev: 1, updated_by: 'local-user',
      updated_by_name: 'Local Player', updated_at: now, created_at: now, images: []
    });
    await writeLocalDatabase(page, db);
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    const row = page.getByTestId('document-row').filter({ hasText: name });
    await row.waitFor({ timeout: 20_000 });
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
    expect(errors).toEqual([]);
    await page.close();
  });
});
