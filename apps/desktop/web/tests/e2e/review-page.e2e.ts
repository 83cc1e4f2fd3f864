import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { iso, openReview, serveReview, type ReviewWorld } from './review-fixtures';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let world: ReviewWorld;

// Rows whose files are never fetched: these tests look at the page, not at playback.
const pov = (id: string, uploader: string, fight: string, over: Record<string, unknown> = {}) => ({
  id,
  fight_id: fight,
  uploader_id: uploader,
  player_name: id,
  state: 'ready',
  playback_url: `http://127.0.0.1:9/${id}.webm`,
  duration_ms: 100_000,
  sync_offset_ms: 0,
  captured_at: iso(0),
  take_of: null,
  take_index: 0,
  ...over
});

beforeAll(async () => {
  [app, browser] = await Promise.all([serveBuild(), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
  world = {
    session: { id: 's1', title: 'Prog night' },
    pulls: [
      { id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 100_000 },
      { id: 'p2', session_id: 's1', sort_order: 1, title: 'Pull 2', duration_ms: 100_000 }
    ],
    videos: [pov('va', 'u1', 'p2'), pov('vc', 'u3', 'p1'), pov('vb', 'u2', 'p2')],
    markers: [],
    role: 'member'
  };
  serveReview(svc, world);
});
afterEach(async () => {
  await svc?.close();
});

const open = (path = '/static/g9/session/s1') => openReview(browser, svc, app.origin, path);
const eyebrow = (page: Page) => page.getByTestId('header-eyebrow').textContent();
const activeChip = (page: Page) => page.locator('[data-testid="pov-chip"]:has(button[aria-pressed="true"])').getAttribute('data-pov-key');

async function clickTrack(page: Page, fraction: number): Promise<void> {
  const track = page.getByTestId('scrubber-track');
  await track.scrollIntoViewIfNeeded();
  const box = (await track.boundingBox())!;
  await page.mouse.click(box.x + box.width * fraction, box.y + box.height / 2);
}

describe('session review page: what opens', () => {
  it('an empty session shows its empty state', async () => {
    world.pulls = [];
    const page = await open();
    const empty = page.getByTestId('session-empty');
    await empty.waitFor();
    expect(await empty.textContent()).toContain('Empty session');
    expect(await empty.textContent()).toContain('No segments in this session yet');
    expect(await eyebrow(page)).toBe('Session');
    await page.close();
  });

  it('?pov= alone opens that video’s segment with its POV; a ?pull= that is gone opens the last one', async () => {
    let page = await open('/static/g9/session/s1?pov=vc');
    await page.getByTestId('review-stage').waitFor();
    expect(await eyebrow(page)).toBe('Segment #1');
    expect(await activeChip(page)).toBe('vc');
    expect(svc.requests.some((r) => r.path === '/api/sessions/s1/videos')).toBe(true);
    await page.close();

    page = await open('/static/g9/session/s1?pull=deleted-long-ago');
    await page.getByTestId('review-stage').waitFor();
    expect(await eyebrow(page)).toBe('Segment #2');
    // The default POV is the first with a ready take.
    expect(await activeChip(page)).toBe('va');
    await page.close();
  });

  it('reloads on the session-mutated event for this session only, opening the segment it names', async () => {
    const page = await open();
    await page.getByTestId('review-stage').waitFor();
    expect(await eyebrow(page)).toBe('Segment #2');
    const loads = () => svc.count('GET', '/api/sessions/s1');
    const before = loads();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lorvek:session-mutated', { detail: { sessionId: 'other', pullId: 'p1' } })));
    // Ours comes after the other one: once it has been handled, the other one had been ignored.
    world.videos.push(pov('vd', 'u2', 'p1'));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('lorvek:session-mutated', { detail: { sessionId: 's1', pullId: 'p1' } })));
    await page.waitForFunction(() => document.querySelector('[data-testid="header-eyebrow"]')?.textContent === 'Segment #1');
    expect(loads()).toBe(before + 1);
    await page.locator('[data-testid="pov-chip"][data-pov-key="vd"]').waitFor();
    await page.close();
  });
});

describe('scrubber and markers', () => {
  it('seeks to whole seconds and stores a composed marker on the 100 ms grid', async () => {
    const page = await open();
    await page.getByTestId('review-stage').waitFor();
    await clickTrack(page, 0.376);
    expect(await page.getByTestId('review-stage').getAttribute('data-playhead')).toBe('38');
    await page.keyboard.press('m');
    const composer = page.getByRole('dialog', { name: 'Mark this segment' });
    expect(await composer.getByTestId('composer-time').textContent()).toBe('00:38.000');
    await composer.getByRole('button', { name: '+100 ms' }).click();
    await composer.getByRole('button', { name: '+100 ms' }).click();
    await composer.getByRole('button', { name: '−100 ms' }).click();
    expect(await composer.getByTestId('composer-time').textContent()).toBe('00:38.100');
    // The playhead stays where it was.
    expect(await page.getByTestId('review-stage').getAttribute('data-playhead')).toBe('38');
    await composer.getByRole('radio', { name: 'Phase' }).click();
    await composer.getByLabel('Label').focus();
    await page.keyboard.press('Enter');
    await composer.waitFor({ state: 'detached' });
    const post = svc.requests.find((r) => r.method === 'POST' && r.pathname === '/api/sessions/s1/markers');
    expect(post?.json).toEqual({ timestamp_ms: 38_100, marker_type: 'phase', label: 'Phase', fight_id: 'p2' });
    const pin = page.getByTestId('marker-pin');
    expect(await pin.getAttribute('title')).toBe('0:38 · Phase');
    // A press on a pin is a press on the track: it seeks there.
    await clickTrack(page, 0.9);
    expect(await page.getByTestId('review-stage').getAttribute('data-playhead')).toBe('90');
    const at = (await pin.boundingBox())!;
    await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
    expect(await page.getByTestId('review-stage').getAttribute('data-playhead')).toBe('38');
    await page.close();
  });

  it.each([
    ['member', ['Mine']],
    ['manager', ['Mine', 'Theirs']]
  ])('a %s may delete only %j, never an imported marker', async (role, deletable) => {
    world.role = role;
    world.markers = [
      { id: 'm1', fight_id: 'p2', act_import_id: 'i1', user_id: 'u1', timestamp_ms: 1000, marker_type: 'death', label: 'Imported', metadata: { target_name: 'Nobody' } },
      { id: 'm2', fight_id: 'p2', act_import_id: null, user_id: 'u1', timestamp_ms: 2000, marker_type: 'custom', label: 'Mine' },
      { id: 'm3', fight_id: 'p2', act_import_id: null, user_id: 'u2', timestamp_ms: 3000, marker_type: 'custom', label: 'Theirs' }
    ];
    const page = await open();
    const pinTitles = () => page.getByTestId('marker-pin').evaluateAll((ps) => ps.map((p) => p.getAttribute('title')));
    await page.getByTestId('scrubber').waitFor();
    expect(await pinTitles()).toEqual(['0:01 · Imported', '0:02 · Mine', '0:03 · Theirs']);
    await page.getByRole('button', { name: 'Timeline', exact: true }).click();
    await page.getByTestId('marker-table').waitFor();
    const offered = await page.getByRole('button', { name: /^Delete marker / }).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')!.slice('Delete marker '.length)));
    expect(offered).toEqual(deletable);
    expect(await page.getByTestId('marker-row').first().textContent()).toContain('ACT');

    const last = deletable[deletable.length - 1];
    await page.getByRole('button', { name: `Delete marker ${last}` }).click();
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.getByTestId('marker-row').filter({ hasText: last }).waitFor({ state: 'detached' });
    expect(svc.requests.filter((r) => r.method === 'DELETE').map((r) => r.pathname)).toEqual([`/api/sessions/s1/markers/${last === 'Mine' ? 'm2' : 'm3'}`]);
    await page.getByRole('button', { name: 'Video', exact: true }).click();
    await page.getByTestId('scrubber').waitFor();
    expect(await pinTitles()).toEqual(['0:01 · Imported', '0:02 · Mine', '0:03 · Theirs'].filter((t) => !t.endsWith(last)));
    await page.close();
  });

  it('a death marker ends its POV’s row and marks its chip once passed', async () => {
    const PIN_COLOURS: Record<string, string> = { phase: '--lv-accent', death: '--lv-marker-death', wipe: '--lv-marker-wipe', clear: '--lv-success', boss_cast: '--lv-ink-soft' };
    world.markers = [
      { id: 'm0', fight_id: 'p2', timestamp_ms: 10_000, marker_type: 'phase', label: 'Adds' },
      { id: 'm1', fight_id: 'p2', act_import_id: 'i1', timestamp_ms: 42_000, marker_type: 'death', label: 'Bram falls', metadata: { target_name: 'bram ode' } },
      { id: 'm2', fight_id: 'p2', timestamp_ms: 60_000, marker_type: 'wipe', label: 'Wipe' },
      { id: 'm3', fight_id: 'p2', timestamp_ms: 70_000, marker_type: 'clear', label: 'Clear' },
      { id: 'm4', fight_id: 'p2', timestamp_ms: 80_000, marker_type: 'boss_cast', label: 'Cast' }
    ];
    const page = await open();
    await page.getByTestId('scrubber').waitFor();
    const ends = async (key: string) => page.locator(`[data-testid="pov-row"][data-pov-key="${key}"] [data-testid="pov-take"]`).evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-end'))));
    expect(await ends('vb')).toEqual([42]);
    expect(await ends('va')).toEqual([100]);
    // Each pin is drawn at its time, in its type's colour.
    const drawn = await page.getByTestId('marker-pin').evaluateAll((ps) => {
      const track = ps[0].closest('[data-testid="scrubber-track"]')!.getBoundingClientRect();
      return ps.map((p) => {
        const box = p.getBoundingClientRect();
        return { at: Math.round(((box.left - track.left) / track.width) * 1000) / 1000, width: box.width, colour: getComputedStyle(p).backgroundColor };
      });
    });
    const resolved = await page.evaluate((colours) => {
      const probe = document.body.appendChild(document.createElement('span'));
      const out = colours.map((c) => ((probe.style.color = c), getComputedStyle(probe).color));
      probe.remove();
      return out;
    }, world.markers.map((m) => `var(${PIN_COLOURS[m.marker_type as string]})`));
    expect(new Set(resolved).size).toBe(5);
    expect(drawn).toEqual(world.markers.map((m, i) => ({ at: (m.timestamp_ms as number) / 100_000, width: 2, colour: resolved[i] })));
    const chip = page.locator('[data-testid="pov-chip"][data-pov-key="vb"]');
    expect(await chip.textContent()).not.toContain('☒');
    await clickTrack(page, 0.5);
    await chip.getByText('☒').waitFor();
    await page.close();
  });
});
