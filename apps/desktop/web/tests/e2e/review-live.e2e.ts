import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { startFakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { CLOCK_FPS, CLOCK_FRAME_MS, makeClockVideo } from '../harness/clock-video';
import { iso, openReview, serveReview, shownClock, type ReviewWorld } from './review-fixtures';

let app: ServedApp;
let browser: LaunchedChromium;
let dir: string;
let playlist: string[];

beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-live-'));
  [app, browser] = await Promise.all([
    serveBuild(),
    launchChromium(),
    makeClockVideo(join(dir, 'live.m3u8'), {
      startMs: 0,
      seconds: 12,
      label: 'LIVE',
      codec: ['-c:v', 'libx264', '-preset', 'ultrafast', '-threads', '1', '-pix_fmt', 'yuv420p', '-g', String(CLOCK_FPS), '-keyint_min', String(CLOCK_FPS), '-sc_threshold', '0',
        '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0', '-hls_segment_filename', join(dir, 'seg%03d.ts')]
    })
  ]);
  playlist = (await readFile(join(dir, 'live.m3u8'), 'utf8')).split('\n');
}, 180_000);
afterAll(async () => {
  await browser?.close();
  await app?.close();
  await rm(dir, { recursive: true, force: true });
});

/** The playlist as a recording still arriving shows it: the first `segments` pieces, no end tag. */
function growing(segments: number): string {
  const head = playlist.filter((l) => l.startsWith('#EXTM3U') || l.startsWith('#EXT-X-VERSION') || l.startsWith('#EXT-X-TARGETDURATION') || l.startsWith('#EXT-X-MEDIA-SEQUENCE'));
  const body: string[] = [];
  for (let i = 0; i < playlist.length && body.length < segments * 2; i++) if (playlist[i].startsWith('#EXTINF')) body.push(playlist[i], playlist[i + 1]);
  return [...head, ...body, ''].join('\n');
}

describe('live playback', () => {
  it('plays an uploading take from its growing playlist, and on as it grows', async () => {
    const svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 120_000 });
    let shown = 2;
    const world: ReviewWorld = {
      session: { id: 's1', title: 'Live night' },
      pulls: [{ id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 12_000 }],
      videos: [
        { id: 'v1', fight_id: 'p1', uploader_id: 'u1', player_name: 'Aki Tano', state: 'uploading', playable_until_ms: 4_000, live_playlist_url: '/live/v1/index.m3u8', sync_offset_ms: 0, captured_at: iso(0), take_of: null, take_index: 0 }
      ],
      markers: [],
      role: 'member'
    };
    serveReview(svc, world);
    svc.route('GET', '/live/v1/:segment', async (req) => {
      if (!/^seg\d{3}\.ts$/.test(req.params.segment)) return { status: 404, text: '' };
      return { bytes: await readFile(join(dir, req.params.segment)), headers: { 'content-type': 'video/mp2t' } };
    });
    // Later routes are tried first: the playlist before the segments.
    svc.route('GET', '/live/v1/index.m3u8', () => ({ text: growing(shown), headers: { 'content-type': 'application/vnd.apple.mpegurl', 'cache-control': 'no-store' } }));
    const page = await openReview(browser, svc, app.origin, '/static/g9/session/s1');
    const first = await shownClock(page, 'v1');
    expect(Math.abs(first.frameMs - first.playheadMs)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    // Attached through Media Source Extensions, not given the playlist as its source.
    expect(await page.locator('video[data-pov-key="v1"]').getAttribute('src')).toMatch(/^blob:/);

    // More of the recording arrives: the playlist grows and the row says how far it can be played.
    shown = 6;
    world.videos[0].playable_until_ms = 12_000;
    await page.getByRole('button', { name: 'Play' }).click();
    await page.waitForFunction(
      () => {
        const v = document.querySelector('video[data-pov-key="v1"]') as HTMLVideoElement | null;
        return !!v && !v.paused && v.currentTime > 6;
      },
      null,
      { timeout: 30_000 }
    );
    await page.getByTestId('review-stage').hover();
    await page.getByRole('button', { name: 'Pause' }).click();
    const later = await shownClock(page, 'v1');
    expect(later.playheadMs).toBeGreaterThan(6_000);
    expect(Math.abs(later.frameMs - later.playheadMs)).toBeLessThanOrEqual(CLOCK_FRAME_MS);
    expect(svc.count('GET', '/live/v1/index.m3u8')).toBeGreaterThan(1);
    expect(page.errors).toEqual([]);
    await page.close();
    await svc.close();
  });
});
