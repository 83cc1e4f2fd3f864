/** The Parse tab in local mode: the link is stored on this machine, the summary needs the server. */
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];
const GID = 'local-static';
const SID = 'session-parse';
const T0 = Date.parse('2026-12-15T20:00:00.000Z');
const iso = (ms: number) => new Date(T0 + ms).toISOString();

type Rec = Record<string, unknown>;
type Db = { user: { id: string }; sessions: Rec[]; pulls: Rec[] };

beforeAll(async () => {
  app = await serveBuild();
});
afterAll(async () => {
  await app?.close();
});
beforeEach(async () => {
  browser = await launchChromium();
  foreign.length = 0;
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

function world(db: Db) {
  const now = iso(-3_600_000);
  db.sessions.unshift({
    id: SID, group_id: GID, owner_id: db.user.id, title: 'Parse night', game_key: 'ffxiv', description: null, is_public: false,
    share_token: null, sync_state: 'none', scheduled_for: iso(0), started_at: iso(0), ended_at: iso(600_000), started_at_source: 'derived',
    ended_at_source: 'derived', primary_act_import_id: null, favorited_at: null, expires_at: null, quota_evict_at: null, pov_retention: 'all',
    pulls_changed_at: now, created_at: now, updated_at: now
  });
  db.pulls.push({
    id: 'pull-1', session_id: SID, act_import_id: null, encounter_key: null, title: 'Pull 1', sort_order: 0, pull_index: 1, status: null,
    duration_ms: 300_000, started_at: iso(0), ended_at: iso(300_000), source: 'manual', primary_act_import_id: null, tagged_by: null,
    tagged_at: null, created_at: now
  });
}

async function openLocal(): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin);
  const db = await readLocalDatabase<Db>(page);
  world(db);
  await writeLocalDatabase(page, db);
  await page.goto(app.origin + `/static/${GID}/session/${SID}`);
  await page.getByTestId('session-header').waitFor();
  return page;
}

describe('parse tab in local mode', () => {
  it('stores the report link and says the summary needs the server', async () => {
    const page = await openLocal();
    await page.getByRole('button', { name: 'Parse', exact: true }).click();
    const tab = page.getByTestId('parse-tab');
    expect(await tab.getByTestId('parse-status').textContent()).toBe('Not linked');
    await tab.getByLabel('FFLogs report').fill('aB7xKq2M');
    await tab.getByLabel('Fight').fill('2');
    await tab.getByRole('button', { name: 'Fetch parse' }).click();
    await tab.getByTestId('parse-load-error').filter({ hasText: 'FFLogs summaries require the Lorvek server.' }).waitFor();
    const pull = (await readLocalDatabase<Db>(page)).pulls.find((p) => p.id === 'pull-1')!;
    expect([pull.fflogs_report_id, pull.fflogs_fight_index]).toEqual(['aB7xKq2M', 2]);

    // A fresh page refills the fields from the stored link.
    await page.reload();
    await page.getByRole('button', { name: 'Parse', exact: true }).click();
    await tab.getByTestId('parse-load-error').waitFor();
    expect([await tab.getByLabel('FFLogs report').inputValue(), await tab.getByLabel('Fight').inputValue()]).toEqual(['aB7xKq2M', '2']);
    expect(page.errors).toEqual([]);
  });
});
