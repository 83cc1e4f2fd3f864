import type { Page } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import type { FakeReply } from '../harness/fake-bridge';
import { enterLocalMode as enterLocal, type ErrorPage } from '../harness/app-page';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { readLocalDatabase } from '../harness/local-database';

const FIXTURES = new URL('../fixtures/', import.meta.url);
const NIGHT = readFileSync(new URL('act-night.log', FIXTURES), 'utf8');
const NIGHT_HASH = readFileSync(new URL('act-night.sha256', FIXTURES), 'utf8').trim();
const PATH = '/home/p/ACT/Network_30000_20261215.log';
const META = { file_path: PATH, file_name: 'Network_30000_20261215.log', size_bytes: 3_250_586, modified_at_epoch_ms: 0 };

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];

beforeAll(async () => {
  app = await serveBuild();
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

type Db = {
  actImports: { source_hash: string; completed_at: string | null; fight_count: number }[];
  pulls: { id: string; title: string; source: string; started_at: string }[];
  markers: { fight_id: string | null; label: string; timestamp_ms: number; act_import_id?: string }[];
  syncPoints: { fight_id: string | null }[];
  members: Record<string, { user_id: string; character_name?: string | null }[]>;
};

const NIGHT_BYTES = new TextEncoder().encode(NIGHT).length;

/** The log is read as its size, then in byte ranges (one here: each log is below one range). */
function enterLocalMode(sizes: FakeReply[], ranges: FakeReply[]): Promise<ErrorPage> {
  return enterLocal(browser, app.origin, {
    commands: { 'shell:dialog.open': { ok: PATH }, get_file_metadata: { ok: META }, file_size: sizes, read_file_range: ranges },
    // Every text the dialog's progress line shows, in order: each lives only for a moment.
    before: (page) =>
      page.addInitScript(() => {
        const seen: string[] = [];
        (globalThis as unknown as { __actSeen: string[] }).__actSeen = seen;
        new MutationObserver(() => {
          const text = document.querySelector('[data-testid=act-import-progress]')?.textContent?.trim();
          if (text && seen[seen.length - 1] !== text) seen.push(text);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      })
  });
}

const seen = (page: Page) => page.evaluate(() => (globalThis as unknown as { __actSeen: string[] }).__actSeen.splice(0));

async function openDialog(page: Page) {
  if (!page.url().includes('/session/')) {
    await page.getByTestId('session-row').filter({ hasText: 'Today Raid Night' }).click();
    await page.getByTestId('session-review').waitFor();
  }
  await page.getByRole('button', { name: '+ ACT log' }).first().click();
  const dialog = page.getByTestId('act-import-dialog');
  await dialog.waitFor();
  return dialog;
}

async function pickAndImport(page: Page) {
  const dialog = await openDialog(page);
  await dialog.getByTestId('act-import-file').click();
  await dialog.getByText('Network_30000_20261215.log').waitFor();
  await dialog.getByRole('button', { name: 'Import log' }).click();
  return dialog;
}

describe('ACT log import in local mode', () => {
  it('imports a picked log as pulls with their markers and sync points, and knows the log again', async () => {
    const page = await enterLocalMode([{ ok: NIGHT_BYTES }], [{ text: NIGHT, delayMs: 400 }, { text: NIGHT }]);
    const dialog = await openDialog(page);
    expect(await dialog.textContent()).toContain('Lorvek parses the log locally and stores fights, markers, sync points.');
    await dialog.getByTestId('act-import-file').click();
    expect(await dialog.getByTestId('act-import-file').textContent()).toMatch(/Network_30000_20261215\.log\s*3\.1 MB/);
    const opened = await page.evaluate(() => (window as unknown as { __lorvekFake: { shellCalls: unknown[] } }).__lorvekFake.shellCalls);
    expect(opened).toContainEqual({
      command: 'dialog.open',
      args: { title: 'Import ACT log', multiple: false, fileAccessMode: 'scoped', filters: [{ name: 'ACT log', extensions: ['log', 'txt'] }] }
    });

    await dialog.getByRole('button', { name: 'Import log' }).click();
    await dialog.getByRole('button', { name: 'Importing…' }).waitFor();
    // Busy: the backdrop does not close the dialog.
    await page.getByTestId('act-import-scrim').dispatchEvent('click');
    expect(await dialog.isVisible()).toBe(true);
    // Done, it stays with what it found until closed.
    await dialog.getByText('Imported 2 pulls (1 clear, 1 wipe) · 21 markers.').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });

    const db = await readLocalDatabase<Db>(page);
    const markers = db.markers.length;
    const points = db.syncPoints.length;
    expect(await seen(page)).toEqual([
      'Parsing log file…',
      'Initiating import…',
      'Uploading fights…',
      `Uploading ${markers} markers…`,
      `Uploading ${points} sync points…`,
      'Finalizing…'
    ]);
    // The same hash as the reader gives under Node (and in the program's own webview).
    expect(db.actImports).toEqual([expect.objectContaining({ source_hash: NIGHT_HASH, fight_count: 2 })]);
    const act = db.pulls.filter((p) => p.source === 'act');
    expect(act.map((p) => p.title)).toEqual(['Pull 1 · Gaïa the Undying / Alpha', 'Pull 2 · Gaïa the Undying']);
    const byFight = (id: string | null) => db.markers.filter((m) => m.fight_id === id).map((m) => m.label);
    expect(byFight(act[0].id)).toEqual(expect.arrayContaining(['15s countdown', 'Pull 1', 'Tidal Roar', 'Pull 1 · Gaïa the Undying / Alpha wiped']));
    expect(byFight(act[1].id)).toEqual(['10s countdown', 'Pull 2', 'Crash', 'Crash', 'Gaïa the Undying defeated by Éléonore Vasquez', 'Pull 2 · Gaïa the Undying clear']);
    // The third encounter is no fight: its markers hang from no pull rather than the last one.
    expect(byFight(null)).toEqual(['Pull 3', 'Éléonore Vasquez tether 0011 -> ']);
    expect(db.syncPoints.filter((s) => s.fight_id === act[1].id).length).toBeGreaterThan(3);
    expect(Object.values(db.members).flat().find((m) => m.user_id === 'local-user')?.character_name).toBe('Éléonore Vasquez');

    // The same file again: recognised at the start, nothing uploaded or added.
    const second = await pickAndImport(page);
    await second.getByText('This log was already imported (2 pulls).').waitFor();
    await second.getByRole('button', { name: 'Close' }).click();
    await second.waitFor({ state: 'detached' });
    expect(await seen(page)).toEqual(['Parsing log file…', 'Initiating import…']);
    const again = await readLocalDatabase<Db>(page);
    expect(again.actImports).toHaveLength(1);
    expect(again.pulls.filter((p) => p.source === 'act')).toHaveLength(2);
    expect(again.markers).toHaveLength(markers);
    expect(page.errors).toEqual([]);
  });

  it('keeps the dialog open with the reader’s or the back end’s message', async () => {
    const page = await enterLocalMode(
      [{ ok: 11 }, { ok: 268_435_457 }, { ok: 11 }],
      [{ text: 'not|a log\r\n' }, { err: 'Failed to read /home/p/ACT/Network_30000_20261215.log: Input/output error' }]
    );
    const dialog = await pickAndImport(page);
    await dialog.getByText('No ACT timestamps were found in the selected log file.').waitFor();
    await dialog.getByRole('button', { name: 'Import log' }).click();
    await dialog.getByText('Selected text file is too large to import.').waitFor();
    await dialog.getByRole('button', { name: 'Import log' }).click();
    await dialog.getByText('Failed to read /home/p/ACT/Network_30000_20261215.log: Input/output error').waitFor();
    expect((await readLocalDatabase<Db>(page)).actImports).toEqual([]);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    // Reopened, it starts clean.
    const reopened = await openDialog(page);
    expect(await reopened.getByTestId('act-import-file').textContent()).toContain('Click to pick an ACT log file');
    expect(await reopened.getByTestId('act-import-error').count()).toBe(0);
  });
});

describe('session link', () => {
  it('replaces itself with the session page, and says why when the session cannot be found', async () => {
    const page = await enterLocalMode([], []);
    const db = await readLocalDatabase<{ sessions: { id: string; group_id: string }[] }>(page);
    const [session] = db.sessions;
    const before = await page.evaluate(() => history.length);
    await page.goto(`${app.origin}/session/${encodeURIComponent(session.id)}`);
    await page.waitForURL((u) => u.pathname === `/static/${session.group_id}/session/${session.id}`);
    expect(await page.evaluate(() => history.length)).toBe(before + 1);
    await page.goBack();
    await page.waitForURL((u) => u.pathname === '/');

    await page.goto(`${app.origin}/session/no-such-session`);
    await page.getByText('Couldn’t open this session: Session not found.').waitFor();
    expect(new URL(page.url()).pathname).toBe('/session/no-such-session');
  });
});
