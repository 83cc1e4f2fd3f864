/** A session of three clock-video POVs served by a fake service, for the review page's browser tests. */
import type { Page } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { addFakeBridge } from '../harness/fake-bridge';
import type { FakeService } from '../harness/fake-service';
import { CLOCK_CELL_HEIGHT, CLOCK_FRAME_MS, CLOCK_HEIGHT, CLOCK_STRIP_Y, makeClockVideo, readClockStrip } from '../harness/clock-video';
import { startMediaServer, type MediaServer } from '../harness/media-server';

export const ME = { id: 'u1', username: 'aki', email: 'aki@example.test' };
export const MEMBERS = [
  { user_id: 'u1', username: 'aki', character_name: 'Aki Tano' },
  { user_id: 'u2', username: 'bram', character_name: 'Bram Ode' },
  { user_id: 'u3', username: 'cyra', character_name: 'Cyra Venn' }
];
export const GAME = { key: 'generic', capabilities: { marker_types: ['death', 'phase', 'custom'], event_sources: [] } };
const T0 = Date.parse('2026-12-15T20:00:00.000Z');
export const iso = (ms: number) => new Date(T0 + ms).toISOString();

export interface ClockFiles {
  dir: string;
  media: MediaServer;
  a: string;
  b0: string;
  b1: string;
  c: string;
  close(): Promise<void>;
}

/** A at −2 000 ms (14 s), B in two takes (0–5 s and 7–12 s), C at +1 500 ms (10 s). */
export async function makeClockFiles(): Promise<ClockFiles> {
  const dir = await mkdtemp(join(tmpdir(), 'lorvek-review-'));
  const media = await startMediaServer();
  const files = { a: join(dir, 'a.webm'), b0: join(dir, 'b0.webm'), b1: join(dir, 'b1.webm'), c: join(dir, 'c.webm') };
  await Promise.all([
    makeClockVideo(files.a, { startMs: -2000, seconds: 14, color: '0x603020', label: 'A' }),
    makeClockVideo(files.b0, { startMs: 0, seconds: 5, color: '0x206030', label: 'B1' }),
    makeClockVideo(files.b1, { startMs: 7000, seconds: 5, color: '0x206030', label: 'B2' }),
    makeClockVideo(files.c, { startMs: 1500, seconds: 10, color: '0x302060', label: 'C' })
  ]);
  for (const f of Object.values(files)) media.add(f);
  return {
    dir,
    media,
    ...files,
    async close() {
      await media.close();
      await rm(dir, { recursive: true, force: true });
    }
  };
}

/** The built app served, a Chromium and the clock files, for a test file's whole run; `close` ends all three. */
export async function startClockRig(): Promise<{ app: ServedApp; browser: LaunchedChromium; files: ClockFiles; close(): Promise<void> }> {
  const [app, browser, files] = await Promise.all([serveBuild(), launchChromium(), makeClockFiles()]);
  return {
    app,
    browser,
    files,
    async close() {
      await browser.close();
      await app.close();
      await files.close();
    }
  };
}

export function clockVideos(f: ClockFiles) {
  const row = (id: string, uploader: string, file: string, over: Record<string, unknown>) => ({
    id,
    fight_id: 'p1',
    uploader_id: uploader,
    player_name: MEMBERS.find((m) => m.user_id === uploader)!.character_name,
    state: 'ready',
    origin: 'upload',
    playback_url: f.media.urlFor(file),
    sync_aligned: false,
    take_of: null,
    take_index: 0,
    ...over
  });
  return [
    row('va', 'u1', f.a, { duration_ms: 14_000, sync_offset_ms: -2000, captured_at: iso(-2000) }),
    row('vb', 'u2', f.b0, { duration_ms: 5_000, sync_offset_ms: 0, captured_at: iso(0) }),
    row('vb2', 'u2', f.b1, { duration_ms: 5_000, sync_offset_ms: 0, captured_at: iso(7000), take_of: 'vb', take_index: 1 }),
    row('vc', 'u3', f.c, { duration_ms: 10_000, sync_offset_ms: 1500, captured_at: iso(1500) })
  ];
}

export interface ReviewWorld {
  videos: Record<string, unknown>[];
  markers: Record<string, unknown>[];
  pulls: Record<string, unknown>[];
  session: Record<string, unknown>;
  role: string;
}

/** Routes every call the review page makes; the world can be changed between steps. */
export function serveReview(svc: FakeService, world: ReviewWorld): void {
  svc.route('GET', '/api/auth/me', () => ME);
  svc.route('GET', '/api/groups', () => [{ id: 'g9', name: 'Kanso', game_key: 'generic', game: GAME, role: world.role, member_count: 3 }]);
  svc.route('GET', '/api/groups/games', () => []);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/:gid/presence', () => ({ recording: [], heartbeat_seconds: 30 }));
  svc.route('GET', '/api/groups/:gid/sessions', () => [world.session]);
  svc.route('GET', '/api/groups/:gid', () => ({ group: { id: 'g9', role: world.role, entitlements: {} }, members: MEMBERS }));
  svc.route('GET', '/api/sessions/:sid', (req) =>
    req.params.sid === world.session.id
      ? { session: world.session, group_id: 'g9', group_name: 'Kanso', game: GAME }
      : { status: 404, json: { error: 'not_found', message: 'Session not found', status: 404 } }
  );
  svc.route('GET', '/api/sessions/:sid/pulls', () => world.pulls);
  svc.route('GET', '/api/sessions/:sid/act-imports', () => []);
  svc.route('GET', '/api/sessions/:sid/fight-imports', () => []);
  svc.route('GET', '/api/sessions/:sid/documents', () => []);
  svc.route('GET', '/api/sessions/:sid/videos', () => world.videos);
  svc.route('GET', '/api/sessions/:sid/markers', () => world.markers);
  svc.route('GET', '/api/sessions/:sid/pulls/:pid/positions', () => []);
  svc.route('GET', '/api/sessions/:sid/pulls/:pid/mechanic-events', () => []);
  svc.route('PATCH', '/api/sessions/:sid/videos/:vid', (req) => {
    const v = world.videos.find((x) => x.id === req.params.vid);
    if (!v) return { status: 404, json: { message: 'No such video' } };
    const body = req.json as { sync_offset_ms?: number };
    for (const o of world.videos) if (o.id === v.id || o.take_of === v.id) Object.assign(o, { sync_offset_ms: body.sync_offset_ms, sync_aligned: true });
    return v;
  });
  svc.route('POST', '/api/sessions/:sid/markers', (req) => {
    const m = { id: `m${world.markers.length + 1}`, user_id: ME.id, act_import_id: null, metadata: {}, ...(req.json as object) };
    world.markers.push(m);
    return m;
  });
  svc.route('DELETE', '/api/sessions/:sid/markers/:mid', (req) => {
    world.markers = world.markers.filter((m) => m.id !== req.params.mid);
    return undefined;
  });
}

export async function openReview(browser: LaunchedChromium, svc: FakeService, origin: string, path: string, media?: MediaServer): Promise<Page & { errors: string[] }> {
  const page = (await browser.newPage()) as Page & { errors: string[] };
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await routeServiceTo(page, svc.url);
  await addFakeBridge(page, {
    commands: {
      get_stored_tokens: { ok: { token: 'stored-token', refresh_token: 'stored-refresh' } },
      store_tokens: { ok: null },
      get_act_status: { ok: { game_pref: '', pending_games: '', active: false } },
      set_active_game: { ok: {} },
      get_recent_recordings: { ok: [] }
    },
    mediaOrigin: media?.origin
  });
  await page.goto(origin + path);
  return page;
}

/**
 * Waits until the POV shown on the stage has settled on a decoded frame, then reads the shared time
 * burnt into what is on screen, with the page's playhead (ms).
 */
export async function shownClock(page: Page, key: string): Promise<{ frameMs: number; playheadMs: number }> {
  const selector = `[data-testid="review-stage"] video[data-pov-key="${key}"][data-role="presenting"]`;
  for (let attempt = 0; attempt < 50; attempt++) {
    await page.waitForFunction(
      (sel) => {
        const v = document.querySelector(sel) as HTMLVideoElement | null;
        return !!v && !v.seeking && v.readyState >= 2 && v.dataset.visible === 'true';
      },
      selector,
      { timeout: 15_000, polling: 50 }
    );
    const video = page.locator(selector);
    await video.scrollIntoViewIfNeeded();
    const box = (await video.boundingBox())!;
    const playheadMs = Number(await page.getByTestId('review-stage').getAttribute('data-playhead')) * 1000;
    const png = await page.screenshot({ clip: { x: box.x, y: box.y + (box.height * CLOCK_STRIP_Y) / CLOCK_HEIGHT, width: box.width, height: (box.height * CLOCK_CELL_HEIGHT) / CLOCK_HEIGHT } });
    const frameMs = await readClockStrip(png);
    const again = Number(await page.getByTestId('review-stage').getAttribute('data-playhead')) * 1000;
    // A frame caught mid-paint, or a playhead that moved meanwhile, is read again.
    if (frameMs !== null && again === playheadMs) return { frameMs, playheadMs };
  }
  throw new Error(`no readable clock on ${key}`);
}

/**
 * The clock a paused POV shows once its frame has caught up with `targetMs` (the playhead when not
 * given): a paused player corrects its frame after the stage's drift check, and on a loaded machine the
 * frame from before that seek can stay on screen for a moment. Bounded; the last reading is returned
 * either way for the caller to assert on.
 */
export async function settledClock(page: Page, key: string, targetMs?: number, timeoutMs = 5000): Promise<{ frameMs: number; playheadMs: number }> {
  const end = Date.now() + timeoutMs;
  const off = (r: { frameMs: number; playheadMs: number }) => Math.abs(r.frameMs - (targetMs ?? r.playheadMs));
  let last = await shownClock(page, key);
  while (off(last) > CLOCK_FRAME_MS && Date.now() < end) last = await shownClock(page, key);
  return last;
}
