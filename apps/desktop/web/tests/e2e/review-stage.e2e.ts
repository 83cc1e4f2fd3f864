import type { Page } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { CLOCK_FRAME_MS } from '../harness/clock-video';
import { clockVideos, makeClockFiles, openReview, serveReview, settledClock, shownClock, type ClockFiles, type ReviewWorld } from './review-fixtures';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let files: ClockFiles;
let world: ReviewWorld;

const PATH = '/static/g9/session/s1';
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const SPAN_S = 11;

beforeAll(async () => {
  [app, browser, files] = await Promise.all([serveBuild(), launchChromium(), makeClockFiles()]);
}, 180_000);
afterAll(async () => {
  await browser?.close();
  await app?.close();
  await files?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 120_000 });
  world = {
    session: { id: 's1', title: 'Prog night' },
    pulls: [{ id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: SPAN_S * 1000 }],
    videos: clockVideos(files),
    markers: [],
    role: 'member'
  };
  serveReview(svc, world);
});
afterEach(async () => {
  await svc?.close();
});

const chip = (page: Page, key: string) => page.locator(`[data-testid="pov-chip"][data-pov-key="${key}"] button[aria-pressed]`);
const playhead = (page: Page) => page.getByTestId('review-stage').getAttribute('data-playhead').then(Number);

async function clickTrack(page: Page, fraction: number): Promise<void> {
  const track = page.getByTestId('scrubber-track');
  await track.scrollIntoViewIfNeeded();
  const box = (await track.boundingBox())!;
  await page.mouse.click(box.x + box.width * fraction, box.y + box.height / 2);
}

async function expectEveryPovAt(page: Page, keys: string[], ms: number): Promise<void> {
  for (const key of keys) {
    await chip(page, key).click();
    const { frameMs, playheadMs } = await settledClock(page, key);
    expect(Math.abs(playheadMs - ms), `playhead for ${key}`).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    expect(Math.abs(frameMs - playheadMs), `frame of ${key}`).toBeLessThanOrEqual(CLOCK_FRAME_MS);
  }
}

describe('review stage with three clock POVs', () => {
  it('shows the shared time on every POV: seeking by the track, switching, playing and pausing', async () => {
    const page = await openReview(browser, svc, app.origin, PATH);
    await page.getByTestId('review-stage').waitFor();
    expect(await page.getByTestId('pov-chip').count()).toBe(3);
    expect(await page.getByTestId('pov-offset').allTextContents()).toEqual(['\u22122 000 ms', '+1 500 ms']);

    // 37.6 % of an 11 s track lands on the whole second 4.
    await clickTrack(page, 0.376);
    expect(await playhead(page)).toBe(4);
    await expectEveryPovAt(page, ['va', 'vb', 'vc'], 4000);

    await chip(page, 'va').click();
    await shownClock(page, 'va');
    await page.getByRole('button', { name: 'Play' }).click();
    await page.waitForFunction(() => Number(document.querySelector('[data-testid="review-stage"]')?.getAttribute('data-playhead')) >= 5.5, null, { timeout: 15_000 });
    await page.getByTestId('review-stage').hover();
    await page.getByRole('button', { name: 'Pause' }).click();
    const paused = await settledClock(page, 'va');
    expect(paused.playheadMs).toBeGreaterThan(5500);
    expect(Math.abs(paused.frameMs - paused.playheadMs)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    await expectEveryPovAt(page, ['vc', 'va'], paused.playheadMs);

    await mkdir(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'review-three-povs.png'), fullPage: true });
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('a POV of another day says its day, on its chip and on the stage, and leaves the clock alone', async () => {
    const far = { ...world.videos[3], id: 'vold', uploader_id: 'u4', player_name: 'Old Tape', sync_offset_ms: -236_900_952_046, captured_at: '2019-06-01T12:00:00.000Z' };
    world.videos = [...world.videos, far];
    const page = await openReview(browser, svc, app.origin, PATH);
    await page.getByTestId('review-stage').waitFor();
    const offset = page.locator('[data-testid="pov-chip"][data-pov-key="vold"] [data-testid="pov-offset"]');
    expect(await offset.textContent()).toMatch(/^another day · .*2019$/);
    await chip(page, 'vold').click();
    const gap = page.getByTestId('stage-gap');
    await gap.waitFor();
    expect(await gap.textContent()).toMatch(/was recording on another day.*The recording is from .*2019\./);
    expect(await gap.getByRole('button').count()).toBe(0);
    expect(await page.getByTestId('stage-time').textContent()).toBe('0:00 / 0:11');
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('switches to a warm POV at once, and keeps the old one on screen while a cold one loads', async () => {
    const page = await openReview(browser, svc, app.origin, PATH);
    await clickTrack(page, 3 / SPAN_S);
    await shownClock(page, 'va');
    // Watch every frame from here: while a POV is pending, the old one stays on screen.
    await page.evaluate(() => {
      const w = window as unknown as { blank: number; pendingSeen: string[]; stop: boolean };
      w.blank = 0;
      w.pendingSeen = [];
      w.stop = false;
      const stage = document.querySelector('[data-testid="review-stage"]')!;
      const step = () => {
        if (w.stop) return;
        const shown = [...stage.querySelectorAll('video')].filter((v) => (v as HTMLVideoElement).dataset.visible === 'true' && (v as HTMLVideoElement).readyState >= 2);
        const p = stage.getAttribute('data-pending');
        if (p && shown.length === 0 && !stage.querySelector('[data-testid="stage-gap"]')) w.blank++;
        if (p && !w.pendingSeen.includes(p)) w.pendingSeen.push(p);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    // A click without pointer events: nothing warmed it before.
    await chip(page, 'vc').evaluate((b) => (b as HTMLButtonElement).click());
    await shownClock(page, 'vc');
    // Back to A, which stayed loaded as a rolling standby: no pending step.
    await chip(page, 'va').evaluate((b) => (b as HTMLButtonElement).click());
    expect(await page.getByTestId('review-stage').getAttribute('data-presenting')).toBe('va');
    await shownClock(page, 'va');
    const seen = await page.evaluate(() => {
      const w = window as unknown as { blank: number; pendingSeen: string[]; stop: boolean };
      w.stop = true;
      return { blank: w.blank, pending: w.pendingSeen };
    });
    expect(seen).toEqual({ blank: 0, pending: ['vc'] });
    await page.close();
  });

  it('going back to the shown POV while another is still loading calls that switch off', async () => {
    const page = await openReview(browser, svc, app.origin, PATH);
    await clickTrack(page, 3 / SPAN_S);
    await shownClock(page, 'va');
    // C is cold, so choosing it leaves it pending; A is chosen again the moment C turns pending.
    await page.evaluate(() => {
      const stage = document.querySelector('[data-testid="review-stage"]')!;
      const chipOf = (key: string) => document.querySelector<HTMLButtonElement>(`[data-testid="pov-chip"][data-pov-key="${key}"] button[aria-pressed]`)!;
      const seen = new MutationObserver(() => {
        if (stage.getAttribute('data-pending') !== 'vc') return;
        seen.disconnect();
        chipOf('va').click();
      });
      seen.observe(stage, { attributes: true, attributeFilter: ['data-pending'] });
      (window as unknown as { since: number }).since = performance.now();
      chipOf('vc').click();
    });
    // By now C's player has its metadata and the pending window is over: either would have shown C.
    await page.waitForFunction(
      () => {
        const vc = document.querySelector<HTMLVideoElement>('[data-testid="review-stage"] video[data-pov-key="vc"]');
        return (!vc || vc.readyState >= 1) && performance.now() - (window as unknown as { since: number }).since > 1_500;
      },
      null,
      { timeout: 15_000, polling: 50 }
    );
    const stage = page.getByTestId('review-stage');
    expect([await stage.getAttribute('data-presenting'), await stage.getAttribute('data-pending')]).toEqual(['va', '']);
    expect(await chip(page, 'va').getAttribute('aria-pressed')).toBe('true');
    expect(await chip(page, 'vc').getAttribute('aria-pressed')).toBe('false');
    await shownClock(page, 'va');
    await page.close();
  });

  it('holding flip shows the reference POV itself, chosen like the panel does when only a later take is ready', async () => {
    // B's lead is still processing, its second take is ready: B is the first reference for A.
    world.videos = world.videos.map((v) => (v.id === 'vb' ? { ...v, state: 'processing' } : v));
    const page = await openReview(browser, svc, app.origin, PATH);
    await clickTrack(page, 4 / SPAN_S);
    await page.locator('[data-testid="pov-chip"][data-pov-key="va"]').getByRole('button', { name: 'Align this POV' }).click();
    const panel = page.getByTestId('align-panel');
    expect(await panel.getByLabel('Reference').inputValue()).toBe('vb');
    expect(await page.getByRole('button', { name: /Mark this/ }).count()).toBe(0);
    await settledClock(page, 'va', 4000);

    await panel.getByRole('button', { name: '⇄ Hold to flip' }).hover();
    await page.mouse.down();
    await panel.getByText('Showing Bram Ode — reference').waitFor();
    // B's own picture at the locked 4 s, not a placeholder.
    const flipped = await settledClock(page, 'vb', 4000);
    expect(Math.abs(flipped.frameMs - 4000)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    expect(await page.getByTestId('stage-placeholder').count()).toBe(0);

    await page.mouse.up();
    await panel.getByText('Showing Aki Tano — adjusting').waitFor();
    expect(Math.abs((await settledClock(page, 'va', 4000)).frameMs - 4000)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('crosses the gap between two takes while playing, showing who was not recording', async () => {
    const page = await openReview(browser, svc, app.origin, PATH);
    await chip(page, 'vb').click();
    await clickTrack(page, 6 / SPAN_S);
    const gap = page.getByTestId('stage-gap');
    await gap.waitFor();
    expect(await gap.textContent()).toContain('Bram Ode was not recording here');
    expect(await gap.textContent()).toContain('Take 1 ended at 0:05; take 2 starts at 0:07.');
    await clickTrack(page, 4 / SPAN_S);
    await shownClock(page, 'vb');
    await page.getByRole('button', { name: 'Play' }).click();
    await gap.waitFor({ timeout: 15_000 });
    // Still playing through the gap on the page's own clock, then the second take takes over.
    await page.waitForFunction(
      () => {
        const v = document.querySelector('video[data-pov-key="vb"]') as HTMLVideoElement | null;
        return !!v && v.src.includes('b1.webm') && !v.paused;
      },
      null,
      { timeout: 15_000 }
    );
    expect(await playhead(page)).toBeGreaterThanOrEqual(7);
    await page.getByTestId('review-stage').hover();
    await page.getByRole('button', { name: 'Pause' }).click();
    const { frameMs, playheadMs } = await settledClock(page, 'vb');
    expect(Math.abs(frameMs - playheadMs)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    await page.close();
  });

  it('stores a nudged offset, which survives a reload and moves the POV on the stage', async () => {
    const page = await openReview(browser, svc, app.origin, PATH);
    await clickTrack(page, 4 / SPAN_S);
    await page.locator('[data-testid="pov-chip"][data-pov-key="vc"]').getByRole('button', { name: 'Align this POV' }).click();
    const panel = page.getByTestId('align-panel');
    await panel.getByRole('button', { name: '+100', exact: true }).click();
    await panel.getByRole('button', { name: '+500', exact: true }).click();
    expect(await panel.getByTestId('align-draft').textContent()).toBe('+2 100 ms');
    await panel.getByRole('button', { name: 'Save offset' }).click();
    await panel.getByText('Unsaved').waitFor({ state: 'detached' });
    const patch = svc.requests.find((r) => r.method === 'PATCH');
    expect(patch?.pathname).toBe('/api/sessions/s1/videos/vc');
    expect(patch?.json).toEqual({ sync_offset_ms: 2100 });
    await panel.getByRole('button', { name: 'Done' }).click();

    await page.reload();
    await page.locator('[data-testid="pov-chip"][data-pov-key="vc"]').getByText('+2 100 ms').waitFor();
    // C now starts at 2.1 s: at 4 s it shows its own 1.9 s, which is burnt in as 3.4 s of the old zero.
    await clickTrack(page, 4 / SPAN_S);
    await chip(page, 'vc').click();
    const { frameMs } = await settledClock(page, 'vc', 3400);
    expect(Math.abs(frameMs - 3400)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    await page.close();
  });

  const MOVE = 'Move this POV to another segment';
  it.each([
    ['a plain member sees it only on their own POV', 'member', ['va']],
    ['a manager sees it on every POV', 'manager', ['va', 'vb', 'vc']]
  ])('move button: %s', async (_n, role, movable) => {
    world.role = role;
    const page = await openReview(browser, svc, app.origin, PATH);
    await chip(page, 'vc').waitFor();
    const shown: string[] = [];
    for (const key of ['va', 'vb', 'vc']) {
      if (await page.locator(`[data-testid="pov-chip"][data-pov-key="${key}"]`).getByTitle(MOVE).count()) shown.push(key);
    }
    expect(shown).toEqual(movable);
    await page.close();
  });

  it('opening the move panel closes the alignment and puts the saved offset back on the stage', async () => {
    world.role = 'manager';
    const page = await openReview(browser, svc, app.origin, PATH);
    await clickTrack(page, 4 / SPAN_S);
    const vc = page.locator('[data-testid="pov-chip"][data-pov-key="vc"]');
    await vc.getByRole('button', { name: 'Align this POV' }).click();
    const panel = page.getByTestId('align-panel');
    await panel.getByRole('button', { name: '+500', exact: true }).click();
    expect(await panel.getByTestId('align-draft').textContent()).toBe('+2 000 ms');
    // The draft moves C on the stage: at 4 s it shows its own 2.0 s, burnt in as 3.5 s.
    expect(Math.abs((await settledClock(page, 'vc', 3500)).frameMs - 3500)).toBeLessThanOrEqual(CLOCK_FRAME_MS);

    await vc.getByTitle(MOVE).click();
    await page.getByTestId('move-pov-panel').waitFor();
    await panel.waitFor({ state: 'detached' });
    await vc.getByText('+1 500 ms').waitFor();
    expect(Math.abs((await settledClock(page, 'vc', 4000)).frameMs - 4000)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toEqual([]);
    await page.close();
  });
});
