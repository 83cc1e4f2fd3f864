/** `npm run bench`: the segment editor's stage plays three local lanes in Chromium; the main thread's
 * work per animation frame (callbacks, the page's updates, style and layout up to the next task) is
 * set against an empty animation-frame loop measured the same way in the same page. Goal: under 4 ms. */
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { addFakeBridge } from '../tests/harness/fake-bridge';
import { readLocalDatabase, writeLocalDatabase } from '../tests/harness/local-database';
import { makeClockVideo } from '../tests/harness/clock-video';
import { startMediaServer, type MediaServer } from '../tests/harness/media-server';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import { benchmark, must, sized } from './verdict';

const GOAL_MS = 4;
const SECONDS = Number(process.env.LORVEK_EDITOR_BENCH_SECONDS ?? sized(10, 2));
const T0 = Date.parse('2026-12-15T20:00:00.000Z');
const iso = (ms: number) => new Date(T0 + ms).toISOString();
const GOAL = 'segment editor stage per frame, 3 lanes';

let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;
let media: MediaServer | undefined;

afterAll(async () => {
  await browser?.close();
  await media?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

/** Work per frame: from the frame's first callback to the first task after it, for `seconds`. */
function frameWork(page: Page, seconds: number): Promise<number[]> {
  return page.evaluate(
    (seconds) =>
      new Promise<number[]>((done) => {
        const out: number[] = [];
        const end = performance.now() + seconds * 1000;
        const channel = new MessageChannel();
        let began = 0;
        channel.port1.onmessage = () => out.push(performance.now() - began);
        const step = () => {
          began = performance.now();
          channel.port2.postMessage(0);
          if (began < end) requestAnimationFrame(step);
          else setTimeout(() => done(out), 50);
        };
        requestAnimationFrame(step);
      }),
    seconds
  );
}

benchmark('stage per-frame work at three lanes against an empty animation-frame loop', [GOAL], async (verdict) => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-editor-bench-'));
  [app, browser, media] = await Promise.all([serveBuild(), launchChromium(), startMediaServer()]);
  const names = ['Ann Vale', 'Bo Reed', 'Cy Moss'];
  const files = names.map((_, i) => join(dir, `pov${i}.webm`));
  await Promise.all(files.map((f, i) => makeClockVideo(f, { startMs: 0, seconds: SECONDS + 20, color: '0x406080', label: String(i) })));
  for (const f of files) media.add(f);

  const page = await browser.newPage();
  await addFakeBridge(page, {
    commands: { get_stored_tokens: { ok: null }, get_act_status: { ok: { game_pref: '', pending_games: '', active: false } }, set_active_game: { ok: {} }, get_recent_recordings: { ok: [] } },
    mediaOrigin: media.origin
  });
  await page.goto(app.origin + '/login');
  await page.getByRole('button', { name: 'Continue locally' }).click();
  await page.waitForURL((u) => u.pathname === '/');
  type Rec = Record<string, unknown>;
  const db = await readLocalDatabase<{ user: { id: string }; sessions: Rec[]; videos: Rec[]; pulls: Rec[] }>(page);
  db.sessions.unshift({ id: 'bench', group_id: 'local-static', owner_id: db.user.id, title: 'Bench', game_key: db.sessions[0]?.game_key ?? null, started_at: iso(0), ended_at: iso(60_000), pov_retention: 'all', created_at: iso(0), updated_at: iso(0) });
  files.forEach((f, i) =>
    db.videos.push({ id: `v${i}`, session_id: 'bench', uploader_id: db.user.id, player_name: names[i], s3_key: `local:${f}`, duration_ms: (SECONDS + 20) * 1000, state: 'ready', sync_offset_ms: 0, fight_id: null, captured_at: iso(0), take_of: null, take_index: 0, origin: 'file', created_at: iso(0) })
  );
  db.pulls.push({ id: 'p1', session_id: 'bench', title: 'Pull 1', sort_order: 0, status: null, started_at: iso(500), ended_at: iso(SECONDS * 1000), duration_ms: SECONDS * 1000 - 500, source: 'manual', created_at: iso(0) });
  await writeLocalDatabase(page, db);
  await page.goto(app.origin + '/static/local-static/session/bench/pulls');
  await page.getByTestId('pulls-editor').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="pulls-lane"]').length === 3);

  const empty = await frameWork(page, SECONDS / 2);
  await page.getByRole('button', { name: 'Play' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="pulls-editor-stage"]')?.getAttribute('data-visible') === 'true');
  const playhead = () => page.getByTestId('pulls-editor-stage').getAttribute('data-playhead').then(Number);
  const before = await playhead();
  const playing = await frameWork(page, SECONDS / 2);
  const after = await playhead();
  await page.getByRole('button', { name: 'Pause' }).click();

  const stageMs = median(playing) - median(empty);
  console.log(
    `segment editor stage, 3 lanes: ${median(playing).toFixed(2)} ms per frame playing, ${median(empty).toFixed(2)} ms empty loop ` +
      `(${playing.length} / ${empty.length} frames); stage work ${stageMs.toFixed(2)} ms, ratio ${(median(playing) / median(empty)).toFixed(2)}; goal < ${GOAL_MS} ms`
  );
  must(empty.length > 0 && playing.length > 0, `the page drew ${empty.length} empty and ${playing.length} playing frames`);
  must(after > before, `the playhead stood at ${before} ms while the stage played`);
  verdict.goal(GOAL, median(playing), median(empty), 'ms', `figure - baseline < ${GOAL_MS} ms`, stageMs < GOAL_MS);
});
