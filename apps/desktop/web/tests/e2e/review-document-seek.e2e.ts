/** A clock time written in a document of the night's encounter seeks the review page in local mode. */
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { makeClockVideo } from '../harness/clock-video';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { startMediaServer, type MediaServer } from '../harness/media-server';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let media: MediaServer;
let dir: string;
let file: string;
let browser: LaunchedChromium;
const foreign: string[] = [];
const GID = 'local-static';
const SID = 'session-doc-seek';
const T0 = Date.parse('2026-12-15T20:00:00.000Z');
const iso = (ms: number) => new Date(T0 + ms).toISOString();
const PULL_MS = 3_700_000;

type Rec = Record<string, unknown>;
type Db = { user: { id: string }; sessions: Rec[]; videos: Rec[]; pulls: Rec[]; documents: Rec[] };

beforeAll(async () => {
  app = await serveBuild();
  media = await startMediaServer();
  dir = await mkdtemp(join(tmpdir(), 'lorvek-docseek-'));
  file = join(dir, 'pov.webm');
  await makeClockVideo(file, { startMs: 0, seconds: 20, color: '0x603020', label: 'A' });
  media.add(file);
}, 120_000);
afterAll(async () => {
  await app?.close();
  await media?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  browser = await launchChromium();
  foreign.length = 0;
  await confineToOrigin(browser.context, [app.origin, media.origin], foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

function world(db: Db) {
  const now = iso(-3_600_000);
  db.sessions.unshift({
    id: SID, group_id: GID, owner_id: db.user.id, title: 'Tuesday prog', game_key: (db.sessions[0]?.game_key as string) ?? null,
    description: null, is_public: false, share_token: null, sync_state: 'none', scheduled_for: iso(0), started_at: iso(0), ended_at: iso(PULL_MS),
    started_at_source: 'derived', ended_at_source: 'derived', primary_act_import_id: null, favorited_at: null, expires_at: null,
    quota_evict_at: null, pov_retention: 'all', pulls_changed_at: now, created_at: now, updated_at: now
  });
  db.videos.push({
    id: 'v-ann', session_id: SID, uploader_id: db.user.id, player_name: 'Ann Vale', s3_key: `local:${file}`, file_size_bytes: 1000,
    duration_ms: 20_000, width: null, height: null, codec: null, state: 'ready', sync_offset_ms: 0, fight_id: 'pull-1', captured_at: iso(0),
    take_of: null, take_index: 0, origin: 'file', created_at: now
  });
  db.pulls.push({
    id: 'pull-1', session_id: SID, act_import_id: null, encounter_key: 'm5s', title: 'Pull 1', sort_order: 0, pull_index: 1, status: null,
    duration_ms: PULL_MS, started_at: iso(0), ended_at: iso(PULL_MS), source: 'manual', primary_act_import_id: null, tagged_by: null,
    tagged_at: null, created_at: now
  });
  const doc = (id: string, title: string, key: string, body: string) => ({
    id, group_id: GID, title, encounter_key: key, encounter_name: null, body, rev: 1, updated_by: db.user.id, updated_by_name: 'Local Player',
    updated_at: now, created_at: now, images: []
  });
  db.documents.push(
    doc('doc-plan', 'Green plan', 'm5s', '# Opener\n\nAt 00:12 the tank swaps.\n\n## Enrage\n\nIf it lasts, 1:00:30 is the wall (read as 1:00).'),
    // Another encounter's document must not reach this session's rail.
    doc('doc-other', 'Riot plan', 'm6s', 'At 0:05 spread.')
  );
}

async function openReview(): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin, { mediaOrigin: media.origin });
  const db = await readLocalDatabase<Db>(page);
  world(db);
  await writeLocalDatabase(page, db);
  await page.goto(app.origin + `/static/${GID}/session/${SID}`);
  await page.getByTestId('review-stage').waitFor();
  return page;
}

/** Waits, bounded, until the shared playhead and the shown POV's decoded time both sit at `seconds`. */
async function waitForTime(page: Page, seconds: number, videoSeconds: number | null): Promise<void> {
  await page.waitForFunction(
    ([want, wantVideo]) => {
      const stage = document.querySelector('[data-testid="review-stage"]');
      if (Math.abs(Number(stage?.getAttribute('data-playhead')) - want) > 0.05) return false;
      if (wantVideo === null) return true;
      const v = document.querySelector('[data-testid="review-stage"] video[data-role="presenting"]') as HTMLVideoElement | null;
      return !!v && !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - wantVideo) < 0.25;
    },
    [seconds, videoSeconds] as const,
    { timeout: 15_000, polling: 50 }
  );
}

describe('document cues on the review page in local mode', () => {
  it('lists the times written in the encounter document and seeks the shared clock to each', async () => {
    const page = await openReview();
    await page.getByRole('tab', { name: 'Document' }).click();
    const rail = page.getByTestId('rail-documents');
    await rail.getByRole('heading', { name: 'Green plan' }).waitFor();
    expect(await rail.getByText('Riot plan').count()).toBe(0);
    const cues = rail.getByTestId('doc-cues').getByRole('button');
    // The cues come with the reader's rendering; each reads as the document wrote it, and h:mm:ss
    // reads as its m:ss start.
    await cues.nth(1).waitFor();
    expect(await cues.allTextContents()).toEqual(['00:12', '1:00']);

    await cues.nth(0).click();
    await waitForTime(page, 12, 12);
    // Seeking from the document brings the video tab back, so the seek is seen.
    await page.getByTestId('review-stage').waitFor({ state: 'visible' });

    // Past the POV's end the clock still moves.
    await page.getByRole('tab', { name: 'Document' }).click();
    await rail.getByTestId('doc-cues').getByRole('button').nth(1).click();
    await waitForTime(page, 60, null);
    expect(page.errors).toEqual([]);
  });
});
