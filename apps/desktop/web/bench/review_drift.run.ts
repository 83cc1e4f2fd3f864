/** `npm run bench`: three POVs of clock recordings play 60 s on the review stage in Chromium; each
 * player's place on the shared timeline is sampled against the presenting player's, every frame. The
 * baseline is two bare video elements of the same file started together in the same run. */
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../tests/harness/chromium';
import { addFakeBridge } from '../tests/harness/fake-bridge';
import { startFakeService, type FakeService } from '../tests/harness/fake-service';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import { makeClockVideo } from '../tests/harness/clock-video';
import { startMediaServer, type MediaServer } from '../tests/harness/media-server';
import { iso, serveReview, type ReviewWorld } from '../tests/e2e/review-fixtures';
import { benchmark, must, sized } from './verdict';

const GOAL_MS = 33;
const SECONDS = Number(process.env.LORVEK_DRIFT_BENCH_SECONDS ?? sized(60, 3));
const OFFSETS = { va: -2000, vb: 0, vc: 1500 } as const;
const GOAL = 'review stage drift p95, 3 POVs';

let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;
let media: MediaServer | undefined;
let svc: FakeService | undefined;

afterAll(async () => {
  await browser?.close();
  await svc?.close();
  await media?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const p95 = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : NaN;
};

/** Samples, every animation frame for `seconds`, |shared time of each standby − presenting| in ms. */
function sampleStage(page: Page, seconds: number, offsets: Record<string, number>): Promise<number[]> {
  return page.evaluate(
    ({ seconds, offsets }) =>
      new Promise<number[]>((done) => {
        const out: number[] = [];
        const end = performance.now() + seconds * 1000;
        const step = () => {
          const vids = [...document.querySelectorAll('video[data-pov-key]')] as HTMLVideoElement[];
          const lead = vids.find((v) => v.dataset.role === 'presenting');
          if (lead && !lead.paused) {
            const t = (v: HTMLVideoElement) => v.currentTime * 1000 + offsets[v.dataset.povKey!];
            for (const v of vids) if (v !== lead && !v.paused) out.push(Math.abs(t(v) - t(lead)));
          }
          if (performance.now() < end) requestAnimationFrame(step);
          else done(out);
        };
        requestAnimationFrame(step);
      }),
    { seconds, offsets }
  );
}

function sampleBare(page: Page, url: string, seconds: number): Promise<number[]> {
  return page.evaluate(
    ({ url, seconds }) =>
      new Promise<number[]>((done) => {
        const make = () => {
          const v = document.createElement('video');
          v.muted = true;
          v.src = url;
          document.body.append(v);
          return v;
        };
        const a = make();
        const b = make();
        const ready = (v: HTMLVideoElement) => new Promise((ok) => (v.readyState >= 3 ? ok(null) : v.addEventListener('canplay', () => ok(null), { once: true })));
        void Promise.all([ready(a), ready(b)]).then(() => {
          void a.play();
          void b.play();
          const out: number[] = [];
          const end = performance.now() + seconds * 1000;
          const step = () => {
            if (!a.paused && !b.paused) out.push(Math.abs(a.currentTime - b.currentTime) * 1000);
            if (performance.now() < end) requestAnimationFrame(step);
            else {
              a.remove();
              b.remove();
              done(out);
            }
          };
          requestAnimationFrame(step);
        });
      }),
    { url, seconds }
  );
}

benchmark('review stage drift', [GOAL], async (verdict) => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-drift-'));
  const length = SECONDS + 5;
  const files = { va: join(dir, 'a.webm'), vb: join(dir, 'b.webm'), vc: join(dir, 'c.webm') };
  [app, browser, media] = await Promise.all([serveBuild(), launchChromium(), startMediaServer({ maxLifetimeMs: 900_000 })]);
  await Promise.all(Object.entries(files).map(([k, f]) => makeClockVideo(f, { startMs: OFFSETS[k as keyof typeof OFFSETS], seconds: length + 3 })));
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 900_000 });
  const world: ReviewWorld = {
    session: { id: 's1', title: 'Drift' },
    pulls: [{ id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: length * 1000 }],
    videos: (Object.keys(files) as (keyof typeof files)[]).map((k, i) => ({
      id: k, fight_id: 'p1', uploader_id: `u${i + 1}`, state: 'ready', playback_url: media!.add(files[k]), duration_ms: (length + 3) * 1000,
      sync_offset_ms: OFFSETS[k], captured_at: iso(OFFSETS[k]), take_of: null, take_index: 0
    })),
    markers: [],
    role: 'member'
  };
  serveReview(svc, world);
  const page = await browser.newPage();
  await routeServiceTo(page, svc.url);
  await addFakeBridge(page, {
    commands: { get_stored_tokens: { ok: { token: 't', refresh_token: 'r' } }, store_tokens: { ok: null }, get_act_status: { ok: { game_pref: '', pending_games: '', active: false } }, set_active_game: { ok: {} }, get_recent_recordings: { ok: [] } }
  });
  await page.goto(`${app.origin}/static/g9/session/s1`);
  // Present every POV once, so all of them play along as rolling standbys.
  for (const key of ['vb', 'vc', 'va']) {
    await page.locator(`[data-testid="pov-chip"][data-pov-key="${key}"] button[aria-pressed]`).click();
    await page.waitForFunction((k) => document.querySelector('[data-testid="review-stage"]')?.getAttribute('data-presenting') === k, key);
  }
  await page.getByRole('button', { name: 'Play' }).click();
  const stage = await sampleStage(page, SECONDS, OFFSETS);
  const bare = await sampleBare(page, media.urlFor(files.vb), SECONDS);

  const r = { stage: p95(stage), bare: p95(bare) };
  process.stdout.write(
    [
      `review stage drift over ${SECONDS} s in Chromium (p95 of |standby − presenting| per frame, ms)`,
      `  stage, 3 POVs: ${r.stage.toFixed(1)} over ${stage.length} samples; goal ≤ ${GOAL_MS}`,
      `  baseline, two bare elements started together: ${r.bare.toFixed(1)} over ${bare.length} samples; ratio ${(r.stage / Math.max(r.bare, 1)).toFixed(2)}`
    ].join('\n') + '\n'
  );
  // Standbys give a sample each per frame while they play; under one a second they mostly did not.
  must(stage.length >= SECONDS, `the stage gave ${stage.length} samples in ${SECONDS} s: its standbys were not playing`);
  must(bare.length >= SECONDS, `the bare elements gave ${bare.length} samples in ${SECONDS} s: they were not playing`);
  verdict.goal(GOAL, r.stage, r.bare, 'ms', `<= ${GOAL_MS} ms`, r.stage <= GOAL_MS);
}, 600_000);
