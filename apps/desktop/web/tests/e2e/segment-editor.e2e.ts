/** The segment editor in local mode: two linked recordings on the night's clock, edited and saved. */
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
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
import { startFakeService } from '../harness/fake-service';
import { MEMBERS, openReview, serveReview } from './review-fixtures';

let app: ServedApp;
let media: MediaServer;
let dir: string;
let files: { ann: string; bo: string };
let browser: LaunchedChromium;
const foreign: string[] = [];
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';
const SID = 'session-editor';
const T0 = Date.parse('2026-12-15T20:00:00.000Z');
const iso = (ms: number) => new Date(T0 + ms).toISOString();

type Rec = Record<string, unknown>;
type Db = { user: { id: string }; sessions: Rec[]; videos: Rec[]; pulls: Rec[]; members: Record<string, Rec[]> };

beforeAll(async () => {
  app = await serveBuild();
  media = await startMediaServer();
  dir = await mkdtemp(join(tmpdir(), 'lorvek-editor-'));
  files = { ann: join(dir, 'ann.webm'), bo: join(dir, 'bo.webm') };
  // Ann's file starts 3 s into the night, so the night opens on a gap in her lane.
  await Promise.all([
    makeClockVideo(files.ann, { startMs: 3000, seconds: 8, color: '0x603020', label: 'A' }),
    makeClockVideo(files.bo, { startMs: 0, seconds: 20, color: '0x206030', label: 'B' })
  ]);
  media.add(files.ann);
  media.add(files.bo);
  await mkdir(ARTIFACTS, { recursive: true });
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
    description: null, is_public: false, share_token: null, sync_state: 'none', scheduled_for: iso(0), started_at: iso(0), ended_at: iso(60_000),
    started_at_source: 'derived', ended_at_source: 'derived', primary_act_import_id: null, favorited_at: null, expires_at: null,
    quota_evict_at: null, pov_retention: 'all', pulls_changed_at: now, created_at: now, updated_at: now
  });
  const video = (id: string, name: string, path: string, at: number, ms: number) => ({
    id, session_id: SID, uploader_id: db.user.id, player_name: name, s3_key: `local:${path}`, file_size_bytes: 1000, duration_ms: ms,
    width: null, height: null, codec: null, state: 'ready', sync_offset_ms: 0, fight_id: null, captured_at: iso(at), take_of: null,
    take_index: 0, origin: 'file', created_at: now
  });
  db.videos.push(video('v-ann', 'Ann Vale', files.ann, 3000, 8000), video('v-bo', 'Bo Reed', files.bo, 0, 20_000));
  db.pulls.push({
    id: 'pull-1', session_id: SID, act_import_id: null, encounter_key: null, title: 'Pull 1', sort_order: 0, pull_index: 1, status: null,
    duration_ms: 5000, started_at: iso(1000), ended_at: iso(6000), source: 'manual', primary_act_import_id: null, tagged_by: null,
    tagged_at: null, created_at: now
  });
}

async function openEditor(setup?: (db: Db) => void, viewport?: { width: number; height: number }): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin, { mediaOrigin: media.origin, ...(viewport ? { before: (p) => p.setViewportSize(viewport) } : {}) });
  const db = await readLocalDatabase<Db>(page);
  world(db);
  setup?.(db);
  await writeLocalDatabase(page, db);
  await page.goto(app.origin + `/static/${GID}/session/${SID}/pulls`);
  await page.getByTestId('pulls-editor').waitFor();
  return page;
}

/** Clicks a bar at a fraction of its width. */
async function clickAt(page: Page, testId: string, fraction: number) {
  const box = (await page.getByTestId(testId).boundingBox())!;
  await page.mouse.click(box.x + box.width * fraction, box.y + box.height / 2);
}

// The editor's heading names the viewer's role once the group has been read.
const roleShown = (page: Page, role: string) =>
  page.locator('[data-testid="pulls-editor"] .meta').filter({ hasText: new RegExp(`· ${role}$`) }).waitFor();
const playhead = async (page: Page) => Number(await page.getByTestId('pulls-editor-stage').getAttribute('data-playhead'));

describe('segment editor in local mode', () => {
  it('at 1280×720 the editor opens with its timelines and its list in view', async () => {
    const page = await openEditor(undefined, { width: 1280, height: 720 });
    await roleShown(page, 'Owner');
    await page.screenshot({ path: join(ARTIFACTS, 'segment-editor-1280x720.png') });
    // Everything the cutting is done with sits above the footer, without scrolling for it.
    const place = await page.evaluate(() => {
      const box = (q: string) => document.querySelector(q)!.getBoundingClientRect();
      const foot = box('[data-testid="pulls-editor"] .foot').top;
      return ['pulls-editor-stage', 'pulls-overview', 'pulls-detail', 'pulls-row'].map((id) => {
        const r = box(`[data-testid="${id}"]`);
        return [id, r.top >= 0 && r.bottom <= foot];
      });
    });
    expect(place).toEqual([
      ['pulls-editor-stage', true],
      ['pulls-overview', true],
      ['pulls-detail', true],
      ['pulls-row', true]
    ]);
  });

  it('shows both linked recordings as lanes, sets in and out, drags, saves, and a 409 reloads', async () => {
    const page = await openEditor();
    expect(await page.getByTestId('pulls-lane').count()).toBe(2);
    expect(await page.getByTestId('pulls-pov-chip').allTextContents()).toEqual([expect.stringContaining('Ann'), expect.stringContaining('Bo')]);
    expect(await page.getByTestId('pulls-list-right').textContent()).toBe('saved');
    await page.screenshot({ path: join(ARTIFACTS, 'segment-editor-two-lanes.png'), fullPage: true });

    // The clock is a minute long (the files end at 20 s): 50 % is 30 s, 75 % is 45 s.
    await clickAt(page, 'pulls-overview', 0.5);
    await page.waitForFunction(() => Math.abs(Number(document.querySelector('[data-testid="pulls-editor-stage"]')?.getAttribute('data-playhead')) - 30_000) < 200);
    await page.keyboard.press('i');
    await clickAt(page, 'pulls-overview', 0.75);
    await page.keyboard.press('o');
    const inMs = 30_000;
    expect(await page.getByTestId('pulls-row').count()).toBe(2);
    expect(await page.getByTestId('pulls-list-right').textContent()).toBe('unsaved');

    // Drag the new segment's out point 6 s back: the band spans 60 s, centred on the playhead.
    const band = (await page.getByTestId('pulls-detail').boundingBox())!;
    const handle = page.locator('[data-testid="pulls-detail-band"][data-key^="new-"] [data-testid="pulls-handle-end"]');
    const hb = (await handle.boundingBox())!;
    const fromX = hb.x + hb.width / 2;
    await page.mouse.move(fromX, hb.y + hb.height / 2);
    await page.mouse.down();
    await page.mouse.move(fromX - band.width / 10, hb.y + hb.height / 2, { steps: 4 });
    await page.mouse.up();
    const outText = await page.locator('[data-testid="pulls-row"]').first().locator('span').nth(2).textContent();
    expect(outText).toBe('0:39');

    await page.getByTestId('pulls-save').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="pulls-list-right"]')?.textContent === 'saved');
    const db = await readLocalDatabase<Db>(page);
    const stored = db.pulls.filter((p) => p.session_id === SID).sort((a, b) => String(a.started_at).localeCompare(String(b.started_at)));
    expect(stored.map((p) => [p.id === 'pull-1', p.started_at, p.source])).toEqual([
      [true, iso(1000), 'manual'],
      [false, iso(inMs), 'manual']
    ]);
    const end = Date.parse(String(stored[1].ended_at)) - T0;
    expect(Math.abs(end - 39_000)).toBeLessThan(600);
    expect(stored[1].duration_ms).toBe(end - inMs);

    // Someone else saves meanwhile: the next save is refused, the page reloads their segments and says so.
    await page.getByTestId('pulls-row').first().click();
    await clickAt(page, 'pulls-overview', 0.75);
    await page.keyboard.press('o');
    expect(await page.getByTestId('pulls-list-right').textContent()).toBe('unsaved');
    const other = await readLocalDatabase<Db>(page);
    const s = other.sessions.find((x) => x.id === SID)!;
    s.pulls_changed_at = iso(-60_000);
    other.pulls = other.pulls.filter((p) => p.session_id !== SID || p.id === 'pull-1');
    await writeLocalDatabase(page, other);
    await page.getByTestId('pulls-save').click();
    // The alignment warning stands there before; the failed save takes its place.
    const notice = page.locator('[data-testid="pulls-editor-notice"][data-tone="danger"]');
    await notice.waitFor();
    expect(await notice.textContent()).toContain('Not saved');
    expect(await notice.textContent()).toContain('changed while you were editing');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="pulls-row"]').length === 1);
    expect(await page.getByTestId('pulls-list-right').textContent()).toBe('saved');
    expect(page.errors).toEqual([]);
  }, 120_000);

  it('asks before leaving with unsaved edits, and Cancel arms a discard first', async () => {
    const page = await openEditor();
    await clickAt(page, 'pulls-overview', 0.5);
    await page.keyboard.press('i');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Unsaved changes. Cancel again to leave without saving them.').waitFor();
    const asked: string[] = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('button', { name: 'Discard' }).click();
    await expect.poll(() => asked).toEqual(['Leave without saving the pulls?']);
    expect(new URL(page.url()).pathname).toBe(`/static/${GID}/session/${SID}/pulls`);
    expect(await page.getByTestId('pulls-row').count()).toBe(2);
    page.once('dialog', (d) => void d.accept());
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.waitForURL((u) => u.pathname === `/static/${GID}/session/${SID}`);
    // The session page offers the editor for locally linked recordings too.
    await page.getByRole('button', { name: 'Edit pulls' }).click();
    await page.waitForURL((u) => u.pathname === `/static/${GID}/session/${SID}/pulls`);
    await page.getByTestId('pulls-editor').waitFor();
    expect(await page.getByTestId('pulls-row').count()).toBe(1);
  }, 120_000);

  it('commits locally keeping the recordings whole', async () => {
    const page = await openEditor();
    await page.getByTestId('pulls-commit').click();
    const dialog = page.getByTestId('commit-dialog');
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Cutting is not available in local mode, so the recordings stay whole.');
    expect(await dialog.getByRole('checkbox').isChecked()).toBe(true);
    expect(await dialog.getByRole('checkbox').isDisabled()).toBe(true);
    await dialog.getByTestId('commit-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('[data-testid="pulls-commit"]')?.textContent === 'Committed');
    expect(await page.getByTestId('pulls-list-right').textContent()).toBe('committed · whole');
    const db = await readLocalDatabase<Db>(page);
    expect(db.sessions.find((x) => x.id === SID)).toMatchObject({ pulls_commit_mode: 'keep_whole' });
  }, 120_000);

  it('moves the playhead smoothly from a gap into a file and on', async () => {
    const page = await openEditor();
    // The night opens on the first segment's in point, 1 s, where Ann's lane (the active one) has a gap.
    expect(await playhead(page)).toBe(1000);
    expect(await page.getByTestId('pulls-editor-stage').getAttribute('data-visible')).toBe('false');
    await page.getByRole('button', { name: 'Play' }).click();
    const samples = await page.evaluate(
      () =>
        new Promise<{ t: number; ms: number; visible: boolean; file: number | null }[]>((resolve) => {
          const out: { t: number; ms: number; visible: boolean; file: number | null }[] = [];
          const began = performance.now();
          const stage = document.querySelector('[data-testid="pulls-editor-stage"]')!;
          requestAnimationFrame(function frame(t) {
            const v = stage.querySelector('video');
            const visible = stage.getAttribute('data-visible') === 'true';
            out.push({ t, ms: Number(stage.getAttribute('data-playhead')), visible, file: v && visible && !v.paused ? v.currentTime : null });
            if ((out.at(-1)!.ms >= 6000 && out.at(-1)!.file !== null) || t - began > 30_000) resolve(out);
            else requestAnimationFrame(frame);
          });
        })
    );
    await page.getByRole('button', { name: 'Pause' }).click();
    const last = samples.at(-1)!;
    expect(last.ms).toBeGreaterThanOrEqual(6000);
    expect(last.visible).toBe(true);
    // Once the file plays, it drives the clock: the playhead is its start plus its time.
    expect(Math.abs(3000 + last.file! * 1000 - last.ms)).toBeLessThan(250);
    // The last frame before the file shows is still in the gap, below 3 s; the stage writes its playhead
    // rounded to the millisecond, so a gap frame a fraction short of the file's start reads 3000.
    const crossing = samples.findIndex((s) => s.visible);
    expect(crossing).toBeGreaterThan(0);
    expect(samples[crossing - 1].ms).toBeLessThanOrEqual(3000);
    for (let i = 1; i < samples.length; i++) {
      const step = samples[i].ms - samples[i - 1].ms;
      // At the crossing the file takes over from the wall clock, which may have run a frame or two
      // past its start while its first frame decoded; never back by more, never ahead of the time passed.
      expect(step).toBeGreaterThan(-250);
      expect(step).toBeLessThan(samples[i].t - samples[i - 1].t + 250);
    }
    await page.screenshot({ path: join(ARTIFACTS, 'segment-editor-playing.png'), fullPage: true });
  }, 120_000);
});

// Local mode makes its one player the owner, so a viewer is seen against the (fake) web service.
describe('segment editor for a viewer', () => {
  it('is read-only: plays, seeks and steps, but I, O, Delete and Save do nothing', async () => {
    const svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
    try {
      const row = (id: string, uploader: string, file: string, at: number, ms: number) => ({
        id, uploader_id: uploader, player_name: MEMBERS.find((m) => m.user_id === uploader)!.character_name, state: 'ready', origin: 'stream',
        playback_url: media.urlFor(file), sync_aligned: false, take_of: null, take_index: 0, duration_ms: ms, captured_at: iso(at)
      });
      serveReview(svc, {
        role: 'member',
        session: { id: 's1', title: 'Tuesday prog', pulls_changed_at: iso(-1000) },
        pulls: [{ id: 'p1', started_at: iso(1000), ended_at: iso(6000), duration_ms: 5000, source: 'manual', status: null }],
        // Cyra's recording is of another day: named below the list, off the night's clock.
        videos: [row('va', 'u1', files.ann, 3000, 8000), row('vb', 'u2', files.bo, 0, 20_000), { ...row('vc', 'u3', files.bo, 0, 20_000), captured_at: '2019-06-01T12:00:00.000Z' }],
        markers: ['ability', 'pull', 'death', 'boss_cast'].map((marker_type, i) => ({ id: `m${i}`, fight_id: 'p1', timestamp_ms: 1000 * (i + 1), marker_type, label: marker_type, metadata: {} }))
      });
      const page = await openReview(browser, svc, app.origin, '/static/g9/session/s1/pulls', media);
      // Read-only because of the role, not because the role is not known yet.
      await roleShown(page, 'Member');
      expect(await page.getByTestId('pulls-editor').getAttribute('data-editable')).toBe('false');
      expect(await page.getByTestId('pulls-lane').count()).toBe(2);
      expect(await page.getByTestId('pulls-editor-subtitle').textContent()).toBe('1:00 continuous recording · 2 POVs · nothing cut yet');
      expect(await page.getByTestId('pulls-excluded').textContent()).toMatch(/Cyra Venn\s*recorded on .*2019, another day than this session/);
      await clickAt(page, 'pulls-overview', 0.5);
      await page.keyboard.press('i');
      await page.keyboard.press('o');
      await page.keyboard.press('Delete');
      expect(await page.getByTestId('pulls-row').count()).toBe(1);
      expect(await page.getByTestId('pulls-save').isDisabled()).toBe(true);
      expect(await page.getByRole('button', { name: /^Remove/ }).count()).toBe(0);
      expect(await page.getByLabel('Status of segment 1').isDisabled()).toBe(true);
      await page.keyboard.press('[');
      await expect.poll(() => playhead(page)).toBe(6000);
      expect(svc.requests.filter((r) => r.method === 'PUT')).toEqual([]);
      // The overview's pins take each marker type's own colour; an unlisted type takes one by its name.
      const pins = await page.getByTestId('pulls-overview').locator('.pin').evaluateAll((els) => els.map((e) => (e as HTMLElement).style.background));
      expect(pins).toEqual(['var(--lv-marker-ability)', 'var(--lv-marker-pull)', 'var(--lv-marker-death)', expect.stringMatching(/^var\(--lv-/)]);
    } finally {
      await svc.close();
    }
  }, 120_000);
});

describe('commit dialog against the service', () => {
  it('closes on Esc while the commit runs, and the request goes on', async () => {
    const svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
    try {
      serveReview(svc, {
        role: 'owner',
        session: { id: 's1', title: 'Tuesday prog', pulls_changed_at: iso(-1000) },
        pulls: [{ id: 'p1', started_at: iso(1000), ended_at: iso(6000), duration_ms: 5000, source: 'manual', status: null }],
        videos: [],
        markers: []
      });
      const preview = {
        state: { mode: null, cut_state: null, auto_commit_mode: 'cut' },
        keep_whole: { default: true, can_cut: true, can_keep_whole: true, static_keeps_whole: false },
        can_commit: true, cut_available: true, blocked: [], pulls: [{ id: 'p1' }], recordings: [{}],
        totals: { recorded_ms: 20_000, kept_ms: 8000, bytes: 5_000_000, freed_bytes: 3_000_000 }, pulls_changed_at: iso(-1000)
      };
      svc.route('GET', '/api/sessions/:sid/pulls/commit', () => preview);
      let release!: () => void;
      const held = new Promise<void>((r) => (release = r));
      svc.route('POST', '/api/sessions/:sid/pulls/commit', async () => {
        await held;
        return { status: 503, json: { error: 'busy', message: 'Storage is busy; try again', status: 503 } };
      });
      const page = await openReview(browser, svc, app.origin, '/static/g9/session/s1/pulls');
      await page.getByTestId('pulls-commit').click();
      const dialog = page.getByTestId('commit-dialog');
      await dialog.waitFor();
      await dialog.getByTestId('commit-confirm').click();
      await expect.poll(() => svc.requests.filter((r) => r.method === 'POST').length).toBe(1);
      expect(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/pulls/commit'));
      release();
      // The request was not cut short, and nothing was sent again.
      expect((await answered).status()).toBe(503);
      const commit = svc.requests.filter((r) => r.method === 'POST');
      expect(commit.map((r) => r.pathname)).toEqual(['/api/sessions/s1/pulls/commit']);
      expect(page.errors).toEqual([]);
    } finally {
      await svc.close();
    }
  }, 120_000);
});

describe('segment editor after a cut', () => {
  it('locks every edit while the cut runs, then only lets boundaries move inward', async () => {
    const svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
    try {
      const w = {
        role: 'owner',
        session: { id: 's1', title: 'Tuesday prog', pulls_commit_mode: 'cut', cut_state: 'cutting', pulls_changed_at: iso(-1000) } as Record<string, unknown>,
        pulls: [{ id: 'p1', started_at: iso(1000), ended_at: iso(6000), duration_ms: 5000, source: 'manual', status: null }],
        // A recording from the night's start puts the clock's zero a second before the segment.
        videos: [{ id: 'vb', uploader_id: 'u2', player_name: 'Bram Ode', state: 'ready', origin: 'stream', playback_url: media.urlFor(files.bo), sync_aligned: true, take_of: null, duration_ms: 20_000, captured_at: iso(0) }],
        markers: []
      };
      serveReview(svc, w);
      const page = await openReview(browser, svc, app.origin, '/static/g9/session/s1/pulls');
      const notice = page.getByTestId('pulls-editor-notice');
      await notice.waitFor();
      expect(await notice.locator('.lv-eyebrow').textContent()).toBe('Committed · cutting');
      // Locked by the cut, not because the role is not known yet.
      await roleShown(page, 'Owner');
      expect(await page.getByTestId('pulls-editor').getAttribute('data-editable')).toBe('false');
      await page.keyboard.press('i');
      await page.keyboard.press('Delete');
      expect(await page.getByTestId('pulls-row').count()).toBe(1);

      w.session = { ...w.session, cut_state: null };
      await page.reload();
      // The editor is drawn with the session, and becomes editable once the group (the role) is read.
      await page.locator('[data-testid="pulls-editor"][data-editable="true"]').waitFor();
      expect(await notice.locator('.lv-eyebrow').textContent()).toBe('Committed · cut');
      expect(await page.getByTestId('pulls-list-right').textContent()).toBe('committed · cut');
      const start = () => page.getByTestId('pulls-row').first().locator('span').nth(1).textContent();
      // Before the committed in point: I neither moves it out nor opens a new segment.
      await clickAt(page, 'pulls-overview', 0);
      await expect.poll(() => playhead(page)).toBe(0);
      await page.keyboard.press('i');
      expect(await page.getByTestId('pulls-row').count()).toBe(1);
      expect(await start()).toBe('0:01');
      // Inside it, I moves it inward.
      await clickAt(page, 'pulls-overview', 3 / 60);
      await page.keyboard.press('i');
      await expect.poll(start).toBe('0:03');
      expect(await page.getByTestId('pulls-save').isDisabled()).toBe(false);
    } finally {
      await svc.close();
    }
  }, 120_000);
});

describe('segment editor suggestions', () => {
  it('offers a segment detected during upload, and accepting it makes an unsaved range', async () => {
    const svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
    try {
      serveReview(svc, {
        role: 'caller',
        session: { id: 's1', title: 'Tuesday prog', pulls_changed_at: iso(-1000) },
        pulls: [
          { id: 'p1', started_at: iso(1000), ended_at: iso(6000), duration_ms: 5000, source: 'manual', status: null },
          { id: 'd1', started_at: iso(20_000), ended_at: iso(30_000), source: 'desktop-auto', status: null }
        ],
        videos: [],
        markers: []
      });
      const page = await openReview(browser, svc, app.origin, '/static/g9/session/s1/pulls');
      const block = page.getByTestId('pulls-suggestions');
      await block.waitFor();
      expect(await block.locator('.lv-eyebrow').textContent()).toBe('1 suggested segment · detected by an upload');
      expect(await page.getByTestId('pulls-row').count()).toBe(1);
      await block.getByRole('button', { name: 'Accept all 1' }).click();
      await block.waitFor({ state: 'detached' });
      expect(await page.getByTestId('pulls-row').count()).toBe(2);
      expect(await page.getByTestId('pulls-list-right').textContent()).toBe('unsaved');
      // Removing the accepted range brings the suggestion back.
      await page.getByRole('button', { name: 'Remove segment 2' }).click();
      await block.waitFor();
    } finally {
      await svc.close();
    }
  }, 120_000);
});
