import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The session settings in local mode: the built app, a real IndexedDB, nothing leaves the origin.
let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';
const SID = 'settings-night';
// Seconds and milliseconds the form cannot show: a field sent back from the form would lose them.
const STARTED = '2026-03-07T20:03:17.250Z';
const SCHEDULED = '2026-03-07T20:00:30.000Z';

type Db = { sessions: Record<string, unknown>[] };

beforeAll(async () => {
  app = await serveBuild();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await app?.close();
});
beforeEach(async () => {
  browser = await launchChromium();
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

async function openSettings(): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin);
  await page.getByTestId('session-row').first().waitFor();
  const db = await readLocalDatabase<Db>(page);
  const seed = db.sessions[0];
  db.sessions.unshift({
    ...seed,
    id: SID,
    title: 'Prog night',
    description: 'Door two',
    scheduled_for: SCHEDULED,
    started_at: STARTED,
    started_at_source: 'derived'
  });
  await writeLocalDatabase(page, db);
  await page.goto(app.origin + `/static/${GID}/session/${SID}/settings`);
  await page.getByTestId('settings-title').getByText('Prog night', { exact: true }).waitFor();
  return page;
}

const stored = async (page: Page) => (await readLocalDatabase<Db>(page)).sessions.find((s) => s.id === SID);

describe('session settings in local mode', () => {
  it('sends only what changed, sends null for a cleared time, and asks before dropping two edits', async () => {
    const page = await openSettings();
    // Local POVs are files: thinning shows its note and no trim is offered.
    await page.getByTestId('local-thinning-note').waitFor();
    expect(await page.locator('input[name="pov_retention"]').count()).toBe(0);
    expect(await page.getByTestId('trim').count()).toBe(0);
    expect(await page.getByTestId('started-source').textContent()).toBe('auto · from recordings');
    expect(await page.getByTestId('role-badge').textContent()).toBe('Owner');
    await page.screenshot({ path: join(ARTIFACTS, 'session-settings-local.png') });
    await page.locator('#retention').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'session-settings-local-retention.png') });

    await page.getByLabel('Title', { exact: true }).fill('Reclear night ');
    await page.getByLabel('Description', { exact: true }).fill('');
    await page.getByTestId('save-bar').waitFor();
    expect(await page.getByTestId('unsaved-count').textContent()).toBe('2 unsaved changes');
    expect(await page.getByTestId('unsaved-fields').textContent()).toBe('title, description');

    const questions: string[] = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('link', { name: 'Home' }).click();
    await expect.poll(() => questions).toEqual(['Discard 2 unsaved changes?']);
    expect(new URL(page.url()).pathname).toBe(`/static/${GID}/session/${SID}/settings`);
    expect(await page.getByLabel('Title', { exact: true }).inputValue()).toBe('Reclear night ');

    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.getByTestId('save-bar').waitFor({ state: 'detached' });
    const saved = await stored(page);
    expect(saved).toMatchObject({ title: 'Reclear night', description: '', started_at: STARTED, started_at_source: 'derived', scheduled_for: SCHEDULED });
    // The saved title is trimmed, and the form follows the reply.
    expect(await page.getByLabel('Title', { exact: true }).inputValue()).toBe('Reclear night');

    await page.getByRole('button', { name: 'Clear scheduled time' }).click();
    expect(await page.getByTestId('unsaved-fields').textContent()).toBe('scheduled_for');
    expect(await page.getByRole('button', { name: 'Clear scheduled time' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.getByTestId('save-bar').waitFor({ state: 'detached' });
    expect(await stored(page)).toMatchObject({ scheduled_for: null, started_at: STARTED, title: 'Reclear night' });
    expect(questions).toHaveLength(1);
    expect(page.errors).toEqual([]);
  });

  it('keeps the save button off for a blank title, and accepting the question goes home without the edit', async () => {
    const page = await openSettings();
    await page.getByLabel('Title', { exact: true }).fill('   ');
    await page.getByText('A title can’t be empty.').waitFor();
    expect(await page.getByLabel('Title', { exact: true }).getAttribute('aria-invalid')).toBe('true');
    expect(await page.getByRole('button', { name: 'Save changes' }).isDisabled()).toBe(true);
    const questions: string[] = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('link', { name: 'Home' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    expect(questions).toEqual(['Discard 1 unsaved change?']);
    expect((await stored(page))?.title).toBe('Prog night');
  });

  it('with unsaved changes a reload and the window’s close ask too, and nothing asks once they are saved', async () => {
    const page = await openSettings();
    type Fake = { __lorvekFake: { emit(e: string, p: unknown): number; listenerCount(e: string): number; shellCalls: { command: string }[] } };
    const closes = () => page.evaluate(() => (window as unknown as Fake).__lorvekFake.listenerCount('shell://close-requested'));
    const requestClose = () => page.evaluate(() => (window as unknown as Fake).__lorvekFake.emit('shell://close-requested', {}));
    const windowOps = () => page.evaluate(() => (window as unknown as Fake).__lorvekFake.shellCalls.map((c) => c.command).filter((c) => c === 'window.close' || c === 'window.destroy'));
    const asked: [string, string][] = [];
    let answer: 'accept' | 'dismiss' = 'dismiss';
    page.on('dialog', (d) => {
      asked.push([d.type(), d.message()]);
      void (answer === 'accept' ? d.accept() : d.dismiss());
    });
    const listenersBefore = await closes();

    await page.getByLabel('Title', { exact: true }).fill('Reclear night');
    await page.getByTestId('save-bar').waitFor();
    // A reload: the browser's own question (its own words); staying keeps the edit.
    await page.evaluate(() => setTimeout(() => location.reload(), 0));
    await expect.poll(() => asked.map(([type]) => type)).toEqual(['beforeunload']);
    expect(await page.getByLabel('Title', { exact: true }).inputValue()).toBe('Reclear night');

    // The window's close comes from the shell: our question, and declining keeps the window.
    await expect.poll(closes).toBe(listenersBefore + 1);
    await requestClose();
    await expect.poll(() => asked.length).toBe(2);
    expect(asked[1]).toEqual(['confirm', 'Discard 1 unsaved change?']);
    expect(await windowOps()).toEqual([]);
    // Accepting lets the guard step aside and asks the shell to close again, for the other guards.
    answer = 'accept';
    await requestClose();
    await expect.poll(windowOps).toEqual(['window.close']);
    await expect.poll(closes).toBe(listenersBefore);

    // Saved: no guard listens, and nothing asks.
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.getByTestId('save-bar').waitFor({ state: 'detached' });
    expect(await closes()).toBe(listenersBefore);
    await page.reload();
    await page.getByTestId('settings-title').getByText('Reclear night', { exact: true }).waitFor();
    expect(asked).toHaveLength(3);
    expect(page.errors).toEqual([]);
  });

  it('deleting the session goes home without a question and the row is gone', async () => {
    const page = await openSettings();
    const questions: string[] = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.dismiss();
    });
    // The seeded game calls a session a raid night.
    await page.getByRole('button', { name: 'Delete raid night' }).click();
    const sheet = page.getByRole('dialog', { name: 'Delete raid night' });
    await sheet.getByText('“Prog night”').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'session-settings-delete.png') });
    await sheet.getByRole('button', { name: 'Delete raid night' }).click();
    await page.waitForURL((u) => u.pathname === '/');
    // The seeded session is still listed; the deleted one is not.
    await page.getByTestId('session-row').first().waitFor();
    expect(await page.getByTestId('session-title').allTextContents()).not.toContain('Prog night');
    expect((await readLocalDatabase<Db>(page)).sessions.map((s) => s.id)).not.toContain(SID);
    expect(questions).toEqual([]);
    expect(page.errors).toEqual([]);
  });
});
