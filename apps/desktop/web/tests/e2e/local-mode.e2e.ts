import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { readLocalDatabaseOrNull } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

const DB_KEY = 'lorvek.localRaid.db.v1';
const ENABLED_KEY = 'lorvek.localRaid.enabled';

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
});

/** The stored database in the page's real IndexedDB, as JSON text, or null while there is none. */
async function stored_in_idb(page: Page): Promise<string | null> {
  const db = await readLocalDatabaseOrNull(page);
  return db === null ? null : JSON.stringify(db);
}

async function wait_for_db(page: Page): Promise<string> {
  let text: string | null = null;
  await expect
    .poll(async () => (text = await stored_in_idb(page)) !== null, { timeout: 10_000, message: 'the local database never reached IndexedDB' })
    .toBe(true);
  return text!;
}

async function open_app(page: Page): Promise<void> {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.origin + '/');
  await page.getByTestId('lv-root').waitFor();
  expect(errors).toEqual([]);
}

describe('built app in local mode', () => {
  it('seeds its database in IndexedDB at start-up, keeps it across a reload and asks no other origin', async () => {
    const page = await browser.newPage();
    const requests: string[] = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.addInitScript((key) => localStorage.setItem(key, 'true'), ENABLED_KEY);
    await open_app(page);

    const first = JSON.parse(await wait_for_db(page));
    expect(first).toMatchObject({ version: 1, user: { id: 'local-user' }, groups: [{ id: 'local-static' }] });
    expect(first.sessions[0].id).toMatch(/^local-session-\d{8}$/);
    expect(await page.evaluate((key) => localStorage.getItem(key), DB_KEY)).toBeNull();

    await page.reload();
    await page.getByTestId('lv-root').waitFor();
    expect(JSON.parse(await wait_for_db(page))).toEqual(first);

    expect(requests.length).toBeGreaterThan(0);
    expect(requests.filter((u) => !u.startsWith(app.origin + '/'))).toEqual([]);
    expect(foreign).toEqual([]);
    await page.close();
  });

  it('moves a database kept in browser storage into IndexedDB', async () => {
    const page = await browser.newPage();
    await page.goto(app.origin + '/');
    await page.evaluate(
      ({ key, enabled }) => {
        localStorage.setItem(enabled, 'true');
        localStorage.setItem(key, JSON.stringify({ version: 1, user: { id: 'local-user', username: 'Moved Over', email: 'x@lorvek.invalid', avatar_url: null, timezone: null, created_at: '2025-01-01T00:00:00.000Z' } }));
        return new Promise<void>((resolve) => {
          const del = indexedDB.deleteDatabase('lorvek.localRaid');
          del.onsuccess = del.onerror = del.onblocked = () => resolve();
        });
      },
      { key: DB_KEY, enabled: ENABLED_KEY }
    );
    await page.reload();
    await page.getByTestId('lv-root').waitFor();
    const moved = JSON.parse(await wait_for_db(page));
    expect(moved.user.username).toBe('Moved Over');
    // The browser-storage copy is removed once the IndexedDB write has completed, a step after it.
    await expect.poll(() => page.evaluate((key) => localStorage.getItem(key), DB_KEY), { timeout: 10_000 }).toBeNull();
    expect(foreign).toEqual([]);
    await page.close();
  });
});
