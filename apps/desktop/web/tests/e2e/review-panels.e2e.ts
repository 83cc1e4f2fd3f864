import type { Page } from 'playwright-core';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFile } from 'node:child_process';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge } from '../harness/fake-bridge';
import { exposeUploadFile } from '../harness/upload-file';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { GAME, iso, ME, serveReview, type ReviewWorld } from './review-fixtures';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let world: ReviewWorld & { comments: Record<string, unknown>[] };
let dir: string;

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
const ARENA_GAME = { ...GAME, capabilities: { ...GAME.capabilities, has_arena: true, segment_statuses: ['win', 'loss'] } };

beforeAll(async () => {
  [app, browser] = await Promise.all([serveBuild(), launchChromium()]);
  dir = await mkdtemp(join(tmpdir(), 'lorvek-panels-'));
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

let game: unknown = GAME;
beforeEach(async () => {
  game = GAME;
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
  world = {
    session: { id: 's1', title: 'Prog night', created_at: iso(0) },
    pulls: [
      { id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 100_000, started_at: iso(0), note: 'old note' },
      { id: 'p2', session_id: 's1', sort_order: 1, title: 'Pull 2', duration_ms: 100_000, started_at: iso(200_000) }
    ],
    videos: [pov('va', 'u1', 'p2'), pov('vb', 'u2', 'p2'), pov('vc', 'u3', 'p1')],
    markers: [{ id: 'mk1', fight_id: 'p2', timestamp_ms: 4_000, marker_type: 'death', label: 'Bram died', metadata: {} }],
    role: 'member',
    comments: []
  };
  serveReview(svc, world);
  svc.route('GET', '/api/sessions/:sid', () => ({ session: world.session, group_id: 'g9', group_name: 'Kanso', game }));
  svc.route('GET', '/api/groups/:gid', () => ({
    group: { id: 'g9', role: world.role, entitlements: { can_manage_sessions: world.role === 'manager' } },
    members: [
      { user_id: 'u1', username: 'aki', character_name: 'Aki Tano' },
      { user_id: 'u2', username: 'bram', character_name: 'Bram Ode' },
      { user_id: 'u3', username: 'cyra', character_name: 'Cyra Venn' }
    ]
  }));
  svc.route('GET', '/api/sessions/:sid/comments', () => world.comments);
  let n = 0;
  svc.route('POST', '/api/sessions/:sid/comments', (req) => {
    const c = { id: `c${++n}`, user_id: ME.id, parent_id: null, created_at: new Date(Date.now() + n).toISOString(), edited_at: null, ...(req.json as object) };
    world.comments.push(c);
    return c;
  });
  svc.route('DELETE', '/api/sessions/:sid/comments/:cid', (req) => {
    world.comments = world.comments.filter((c) => c.id !== req.params.cid && c.parent_id !== req.params.cid);
    return undefined;
  });
  svc.route('PATCH', '/api/sessions/:sid/pulls/:pid', (req) => {
    const p = world.pulls.find((x) => x.id === req.params.pid)!;
    Object.assign(p, req.json as object);
    return p;
  });
  svc.route('DELETE', '/api/sessions/:sid/pulls/:pid', (req) => {
    world.pulls = world.pulls.filter((p) => p.id !== req.params.pid);
    world.markers = world.markers.filter((m) => m.fight_id !== req.params.pid);
    return undefined;
  });
});
afterEach(async () => {
  await svc?.close();
});

async function open(commands: Record<string, unknown> = {}, path = '/static/g9/session/s1?pull=p2', before?: (page: Page) => Promise<unknown>): Promise<Page & { errors: string[] }> {
  const page = (await browser.newPage()) as Page & { errors: string[] };
  await before?.(page);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await routeServiceTo(page, svc.url);
  await exposeUploadFile(page, svc.url);
  await addFakeBridge(page, {
    commands: {
      get_stored_tokens: { ok: { token: 'stored-token', refresh_token: 'stored-refresh' } },
      store_tokens: { ok: null },
      get_act_status: { ok: { game_pref: '', pending_games: '', active: false } },
      set_active_game: { ok: {} },
      get_recent_recordings: { ok: [] },
      ...commands
    }
  });
  await page.goto(app.origin + path);
  await page.getByTestId('review-rail').waitFor();
  return page;
}
const bodies = (method: string, re: RegExp) => svc.requests.filter((r) => r.method === method && re.test(r.pathname)).map((r) => r.json);

describe('comments', () => {
  it('replies to a reply attach to the first comment, with its time', async () => {
    world.comments = [
      { id: 'root', user_id: 'u2', parent_id: null, timestamp_ms: 7_000, body: 'Bram here', created_at: iso(1) },
      { id: 'rep', user_id: 'u3', parent_id: 'root', timestamp_ms: 7_000, body: 'Cyra answers', created_at: iso(2) }
    ];
    const page = await open();
    const reply = page.getByTestId('comment').filter({ hasText: 'Cyra answers' });
    await reply.getByRole('button', { name: 'Reply' }).click();
    expect(await page.getByTestId('reply-banner').textContent()).toContain('Bram');
    await page.getByPlaceholder('Reply to Bram…').fill('  me too  ');
    await page.getByRole('button', { name: 'Reply', exact: true }).last().click();
    await page.getByTestId('comment').filter({ hasText: 'me too' }).waitFor();
    expect(bodies('POST', /\/comments$/)).toEqual([{ timestamp_ms: 7_000, body: 'me too', parent_id: 'root' }]);
    await page.close();
  });

  it('a member cannot delete their comment once another replied; a manager can', async () => {
    world.comments = [
      { id: 'mine', user_id: 'u1', parent_id: null, timestamp_ms: 1_000, body: 'My note', created_at: iso(1) },
      { id: 'theirs', user_id: 'u2', parent_id: 'mine', timestamp_ms: 1_000, body: 'Bram reply', created_at: iso(2) },
      { id: 'solo', user_id: 'u1', parent_id: null, timestamp_ms: 2_000, body: 'Alone', created_at: iso(3) }
    ];
    let page = await open();
    const row = (text: string) => page.getByTestId('comment').filter({ hasText: text }).first();
    await row('Alone').waitFor();
    expect(await row('My note').getByRole('button', { name: 'Delete comment' }).count()).toBe(0);
    expect(await row('Bram reply').getByRole('button', { name: 'Delete comment' }).count()).toBe(0);
    expect(await row('Alone').getByRole('button', { name: 'Delete comment' }).count()).toBe(1);
    await page.close();

    world.role = 'manager';
    page = await open();
    await row('My note').getByRole('button', { name: 'Delete comment' }).first().click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Delete this comment and its replies?' });
    expect(await dialog.textContent()).toContain('The comment and its 1 reply, all from other people, will be permanently removed.');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('comment').filter({ hasText: 'Bram reply' }).waitFor({ state: 'detached' });
    expect(await page.getByTestId('comment').filter({ hasText: 'My note' }).count()).toBe(0);
    expect(svc.requests.some((r) => r.method === 'DELETE' && r.pathname === '/api/sessions/s1/comments/mine')).toBe(true);
    await page.close();
  });
});

describe('review rail and arena', () => {
  it('stays collapsed after a reload', async () => {
    const page = await open();
    expect(await page.getByTestId('near-playhead').textContent()).toContain('Bram died');
    await page.getByRole('button', { name: 'Collapse notes' }).click();
    await page.getByRole('button', { name: 'Expand notes' }).waitFor();
    await page.reload();
    await page.getByTestId('review-rail').waitFor();
    expect(await page.getByTestId('review-rail').getAttribute('data-collapsed')).toBe('true');
    expect(await page.getByTestId('comments-panel').count()).toBe(0);
    await page.getByRole('button', { name: 'Expand notes' }).click();
    await page.getByTestId('comments-panel').waitFor();
    await page.close();
  });

  it('a click on an arena token switches the stage to that player’s POV, or the first POV for a player without one; the boss is not clickable', async () => {
    game = ARENA_GAME;
    svc.route('GET', '/api/sessions/:sid/pulls/:pid/positions', () => [
      { actor_id: 'a1', actor_name: 'Aki Tano', actor_kind: 'player', fight_offset_ms: 0, x: 20, y: 20 },
      { actor_id: 'a2', actor_name: 'Bram Ode', actor_kind: 'player', fight_offset_ms: 0, x: 70, y: 70 },
      { actor_id: 'b', actor_name: 'Big Boss', actor_kind: 'boss', fight_offset_ms: 0, x: 50, y: 50 },
      { actor_id: 'a9', actor_name: 'Guest Player', actor_kind: 'player', fight_offset_ms: 0, x: 10, y: 90 }
    ]);
    // The pull's encounter has two phases: the first half of its 100 s is "Adds".
    world.pulls[1].encounter_key = 'm5s';
    svc.route('GET', '/api/encounters/:key', () => ({ encounter: { key: 'm5s', phase_definitions: [{ key: 'p1', name: 'Adds' }, { key: 'p2', name: 'Burn' }] } }));
    const page = await open();
    await page.getByTestId('arena-replay').waitFor();
    expect(await page.getByTestId('review-rail').textContent()).toContain('Arena · Notes');
    const token = (id: string) => page.locator(`[data-testid=arena-token][data-actor=${id}]`);
    await token('a2').waitFor();
    // Each token stands centred on its position, in percent of the field.
    const field = (await page.getByTestId('arena-field').boundingBox())!;
    for (const [id, x, y] of [['a1', 20, 20], ['a2', 70, 70], ['b', 50, 50]] as const) {
      const t = (await token(id).boundingBox())!;
      expect(Math.abs(t.x + t.width / 2 - (field.x + (field.width * x) / 100))).toBeLessThan(1);
      expect(Math.abs(t.y + t.height / 2 - (field.y + (field.height * y) / 100))).toBeLessThan(1);
    }
    expect(await token('b').isDisabled()).toBe(true);
    await token('a2').click();
    await page.locator('[data-testid="pov-chip"][data-pov-key="vb"] button[aria-pressed="true"]').waitFor();
    expect(await token('a2').getAttribute('data-active')).toBe('true');
    // The stage names the phase at the playhead too.
    expect(await page.getByTestId('review-stage').textContent()).toContain('Adds');
    // A player with no POV here: the stage shows the first POV.
    const first = await page.getByTestId('pov-chip').first().getAttribute('data-pov-key');
    expect(first).not.toBe('vb');
    await token('a9').click();
    await page.waitForFunction((k) => document.querySelector('[data-testid="review-stage"]')?.getAttribute('data-presenting') === k, first);
    await page.close();
  });
});

/** An element's pixels as RGB rows, decoded by ffmpeg from Playwright's PNG. */
async function pixels(page: Page, testId: string): Promise<{ width: number; height: number; at: (x: number, y: number) => number[] }> {
  const el = page.getByTestId(testId);
  const box = (await el.boundingBox())!;
  const width = Math.round(box.width);
  const height = Math.round(box.height);
  const png = await page.screenshot({ clip: { x: box.x, y: box.y, width, height } });
  const raw = await new Promise<Buffer>((ok, fail) => {
    const p = execFile(
      'ffmpeg',
      ['-hide_banner', '-loglevel', 'error', '-f', 'png_pipe', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'],
      { encoding: 'buffer', timeout: 30_000, maxBuffer: 1 << 24 },
      (err, stdout) => (err ? fail(err) : ok(stdout as Buffer))
    );
    p.stdin?.end(png);
  });
  expect(raw.length).toBe(width * height * 3);
  return { width, height, at: (x, y) => [...raw.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

describe('arena trails', () => {
  // The trail of Aki runs left to right along 30 % of the field's height; nothing else is drawn there.
  const positions = [
    { actor_id: 'a1', actor_name: 'Aki Tano', actor_kind: 'player', fight_offset_ms: 0, x: 10, y: 30 },
    { actor_id: 'a1', actor_name: 'Aki Tano', actor_kind: 'player', fight_offset_ms: 100_000, x: 90, y: 30 }
  ];
  const cases: [string, ((page: Page) => Promise<unknown>) | undefined][] = [
    ['in a worker', undefined],
    ['on the page where the canvas cannot be handed over', (page) => page.addInitScript(() => Reflect.deleteProperty(HTMLCanvasElement.prototype, 'transferControlToOffscreen'))],
    [
      'on the page where no worker may start',
      (page) =>
        page.addInitScript(() => {
          (globalThis as { Worker: unknown }).Worker = class {
            constructor() {
              throw new DOMException('refused', 'SecurityError');
            }
          };
        })
    ],
    [
      'on a new canvas when the worker fails after taking the canvas',
      (page) =>
        page.addInitScript(() => {
          // A worker that takes the canvas, then fails to load.
          (globalThis as { Worker: unknown }).Worker = class {
            onerror: (() => void) | null = null;
            constructor() {
              setTimeout(() => this.onerror?.(), 50);
            }
            postMessage() {}
            terminate() {}
          };
        })
    ]
  ];
  it.each(cases)('are drawn %s, where the actor went, and the Trails toggle takes them away', async (_, before) => {
    game = ARENA_GAME;
    svc.route('GET', '/api/sessions/:sid/pulls/:pid/positions', () => positions);
    const page = await open({}, undefined, before);
    await page.getByTestId('arena-trails').waitFor();
    const track = page.getByTestId('scrubber-track');
    const box = (await track.boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2);
    await expect.poll(() => page.getByTestId('review-stage').getAttribute('data-playhead').then(Number)).toBeGreaterThan(60);
    const playhead = Number(await page.getByTestId('review-stage').getAttribute('data-playhead'));
    const end = 10 + (80 * Math.min(playhead, 100)) / 100;
    // Differences between the field with and without trails, per row band at a height in percent.
    const diff = async (on: Awaited<ReturnType<typeof pixels>>, off: Awaited<ReturnType<typeof pixels>>, yPercent: number, x0: number, x1: number) => {
      let most = 0;
      const yc = Math.round((on.height * yPercent) / 100);
      for (let y = yc - 2; y <= yc + 2; y++)
        for (let x = Math.round((on.width * x0) / 100); x < Math.round((on.width * x1) / 100); x++) {
          const a = on.at(x, y);
          const b = off.at(x, y);
          most = Math.max(most, Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]));
        }
      return most;
    };
    const trailsToggle = page.getByRole('button', { name: 'Trails' });
    // The worker draws in its own time: the trail is waited for, bounded.
    let on = await pixels(page, 'arena-field');
    await trailsToggle.click();
    await page.getByTestId('arena-trails').waitFor({ state: 'detached' });
    const off = await pixels(page, 'arena-field');
    await trailsToggle.click();
    await page.getByTestId('arena-trails').waitFor();
    const deadline = Date.now() + 10_000;
    while ((await diff(on, off, 30, 14, end - 12)) < 40 && Date.now() < deadline) on = await pixels(page, 'arena-field');
    expect(await diff(on, off, 30, 14, end - 12)).toBeGreaterThanOrEqual(40);
    // Nowhere the actor never stood: below its path, and past where it stands now.
    expect(await diff(on, off, 70, 5, 95)).toBe(0);
    expect(await diff(on, off, 30, end + 8, 96)).toBe(0);
    expect(page.errors).toEqual([]);
    await page.close();
  });
});

describe('segment panels', () => {
  it('offers the game’s statuses, and a cleared note is left out of the tag', async () => {
    game = ARENA_GAME;
    const page = await open({}, '/static/g9/session/s1?pull=p1');
    const tagger = page.getByTestId('segment-tagger');
    await tagger.waitFor();
    expect(await tagger.getByRole('radio').allTextContents()).toEqual(['Win', 'Loss']);
    expect(await tagger.getByRole('radio', { name: 'Win' }).getAttribute('aria-checked')).toBe('true');
    await tagger.getByRole('radio', { name: 'Loss' }).click();
    await tagger.getByPlaceholder('e.g. what went wrong, and when').fill('  ');
    await tagger.getByRole('button', { name: 'Save tag' }).click();
    await tagger.getByRole('button', { name: 'Save tag' }).waitFor();
    await expect.poll(() => bodies('PATCH', /\/pulls\/p1$/)).toEqual([{ status: 'loss' }]);
    expect(world.pulls[0].note).toBe('old note');
    await page.close();
  });

  it('a manager’s delete removes the segment and its markers', async () => {
    world.role = 'manager';
    const page = await open({}, '/static/g9/session/s1?pull=p1');
    await page.getByRole('button', { name: 'History' }).click();
    const rows = page.getByTestId('history-row');
    await rows.first().waitFor();
    expect(await page.getByTestId('history-head').textContent()).toBe('2 SEGMENTS');
    await rows.filter({ hasText: '02' }).getByRole('button', { name: 'Delete segment' }).click();
    const confirm = page.getByRole('dialog').filter({ hasText: 'Delete this segment?' });
    expect(await confirm.textContent()).toContain('Segment #2 and its markers, positions, and mechanic events will be removed.');
    await confirm.getByRole('button', { name: 'Delete segment' }).click();
    await page.getByTestId('history-head').filter({ hasText: '1 SEGMENT' }).waitFor();
    expect(world.markers).toEqual([]);
    await page.close();
  });

  it('the add sheet is drafted from the playhead and rejects bad lengths', async () => {
    world.role = 'manager';
    svc.route('POST', '/api/sessions/:sid/pulls', (req) => {
      const p = { id: 'p3', session_id: 's1', sort_order: 2, ...(req.json as object) };
      world.pulls.push(p);
      return p;
    });
    const page = await open({}, '/static/g9/session/s1?pull=p1');
    await page.getByRole('button', { name: 'History' }).click();
    await page.getByRole('button', { name: '+ Add segment' }).first().click();
    const sheet = page.getByTestId('add-segment-sheet');
    await sheet.waitFor();
    // Cyra's take of p1 was captured at the segment's start and runs 100 s from playhead 0.
    expect(await sheet.getByLabel('Length').inputValue()).toBe('1:40');
    for (const [text, error] of [
      ['1:75', 'Use m:ss, h:mm:ss or seconds'],
      ['0', 'A length has to be more than zero'],
      ['25:00:00', 'That is longer than a day']
    ]) {
      await sheet.getByLabel('Length').fill(text);
      expect(await sheet.getByTestId('length-error').textContent()).toBe(error);
      expect(await sheet.getByRole('button', { name: 'Add Segment' }).isDisabled()).toBe(true);
    }
    await sheet.getByLabel('Length').fill('90');
    expect(await sheet.getByTestId('add-segment-summary').textContent()).toContain(', running 1:30.');
    await sheet.getByRole('button', { name: 'Add Segment' }).click();
    await sheet.waitFor({ state: 'detached' });
    const [sent] = bodies('POST', /\/pulls$/) as { title: string; started_at: string; duration_ms: number }[];
    expect(sent.duration_ms).toBe(90_000);
    expect(sent.started_at).toBe(iso(0));
    expect(sent.title).toMatch(/^Segment @ \d\d:\d\d$/);
    await page.close();
  });
});

describe('POV dialogs against the service', () => {
  it('an upload sends the file’s own bytes from disk through the back end, and shows its progress', async () => {
    const data = randomBytes(300_000);
    const file = join(dir, 'night.mp4');
    await writeFile(file, data);
    svc.route('POST', '/api/sessions/:sid/videos/initiate', () => ({ video_id: 'vnew', upload_url: '/storage/up/vnew' }));
    // The storage answers late, so the dialog is still open when every byte has gone.
    svc.route('POST', '/storage/up/vnew', () => ({ json: {}, delayMs: 1_500 }));
    svc.route('POST', '/api/sessions/:sid/videos/:vid/complete', () => ({}));
    const meta = { file_path: file, file_name: 'night.mp4', size_bytes: data.length, modified_at_epoch_ms: Date.parse(iso(100_000)), duration_secs: 100 };
    const page = await open({
      'shell:dialog.open': { ok: file },
      get_file_metadata: { ok: meta },
      probe_media_duration: { ok: 100 },
      file_size: { ok: data.length }
    });
    await page.evaluate(() => {
      localStorage.setItem('lorvek:recording-defaults', JSON.stringify({ uploadQuality: 'original' }));
      // Every value the progress line shows, in order: each lives only for a moment.
      const seen: number[] = [];
      (globalThis as unknown as { __progress: number[] }).__progress = seen;
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid=upload-pov-progress]')?.textContent?.trim();
        const n = text ? parseInt(text, 10) : NaN;
        if (Number.isFinite(n) && seen[seen.length - 1] !== n) seen.push(n);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: '+ Upload POV' }).click();
    const dialog = page.getByTestId('upload-pov-dialog');
    await dialog.getByTestId('upload-pov-file').click();
    await dialog.getByText('night.mp4').waitFor();
    expect(await dialog.getByTestId('upload-pov-file').textContent()).toContain('0.3 MB');
    await dialog.getByRole('button', { name: 'Start upload' }).click();
    await dialog.waitFor({ state: 'detached' });
    const progress = await page.evaluate(() => (globalThis as unknown as { __progress: number[] }).__progress);
    expect(progress.at(-1)).toBe(100);
    expect(progress).toEqual([...progress].sort((a, b) => a - b));
    const up = svc.requests.find((r) => r.pathname === '/storage/up/vnew')!;
    const boundary = /boundary=(.+)$/.exec(String(up.headers['content-type']))![1];
    const start = up.bytes.indexOf('\r\n\r\n') + 4;
    const end = up.bytes.lastIndexOf(`\r\n--${boundary}--`);
    const sha = (b: Buffer) => createHash('sha256').update(b).digest('hex');
    expect(sha(up.bytes.subarray(start, end))).toBe(sha(data));
    const calls = await page.evaluate(() => (window as unknown as { __lorvekFake: { calls: { command: string }[] } }).__lorvekFake.calls.map((c) => c.command));
    expect(calls).toContain('upload_file');
    expect(calls).not.toContain('read_file_range');
    expect(calls).not.toContain('read_file_bytes');
    expect(bodies('POST', /\/videos\/initiate$/)).toEqual([expect.objectContaining({ member_user_id: 'u1', filename: 'night.mp4', file_size: data.length, fight_id: 'p2', captured_at: null })]);
    await page.close();
  });

  it('a POV moved to another session shows the notice with a link to it', async () => {
    world.role = 'manager';
    svc.route('GET', '/api/groups/:gid/sessions', () => [world.session, { id: 's2', title: 'Tuesday', created_at: iso(1) }]);
    svc.route('PATCH', '/api/sessions/:sid/videos/:vid', (req) => {
      const v = world.videos.find((x) => x.id === req.params.vid)!;
      world.videos = world.videos.filter((x) => x !== v);
      return { ...v, ...(req.json as object), fight_id: null };
    });
    const page = await open();
    await page.locator('[data-testid="pov-chip"][data-pov-key="vb"]').getByTitle('Move this POV to another segment').click();
    const panel = page.getByTestId('move-pov-panel');
    expect(await panel.textContent()).toContain('Move Bram Ode’s POV');
    await panel.getByLabel('Tuesday').check();
    await panel.getByRole('button', { name: 'Move' }).click();
    await page.getByRole('button', { name: 'Move to Tuesday' }).click();
    const notice = page.getByTestId('moved-pov-notice');
    await notice.waitFor();
    expect(await notice.textContent()).toContain('Moved Bram Ode’s POV to Tuesday. It is filed there by recording time; Align it there.');
    expect(await notice.getByRole('link').getAttribute('href')).toBe('/static/g9/session/s2?group=g9&pov=vb');
    expect(bodies('PATCH', /\/videos\/vb$/)).toEqual([{ session_id: 's2' }]);
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('a short window and the page’s marks', () => {
  it('at 1280×720 the Move POV panel opens in view; the stage and comments draw icons, and the legend names no colour tokens', async () => {
    world.role = 'manager';
    world.comments = [{ id: 'mine', user_id: ME.id, parent_id: null, timestamp_ms: 2_000, body: 'Mine to delete', created_at: iso(1) }];
    world.markers.push({ id: 'mk2', fight_id: 'p2', timestamp_ms: 9_000, marker_type: 'phase', label: 'Adds', metadata: {} });
    const page = await open({}, undefined, (p) => p.setViewportSize({ width: 1280, height: 720 }));
    await page.getByTestId('review-stage').waitFor();
    // Marks no bundled font holds fall to whatever the machine has, often a box: the page draws them.
    const drawn = await page.evaluate(() => document.body.innerText);
    for (const glyph of ['⛶', '⌗', '🗑']) expect(drawn).not.toContain(glyph);
    const icons = await page.locator('svg[data-icon]').evaluateAll((els) => els.map((e) => e.getAttribute('data-icon')));
    expect(new Set(icons)).toEqual(new Set(['fullscreen', 'tag', 'trash']));

    await page.locator('[data-testid="pov-chip"][data-pov-key="vb"]').getByTitle('Move this POV to another segment').click();
    const panel = page.getByTestId('move-pov-panel');
    await panel.waitFor();
    // The whole panel, down to its Move button, is on screen without the user scrolling for it.
    const inView = (el: Element) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    };
    await expect.poll(() => panel.evaluate(inView)).toBe(true);
    expect(await panel.getByRole('button', { name: 'Move', exact: true }).evaluate(inView)).toBe(true);
    await panel.getByRole('button', { name: 'Close' }).click();

    await page.getByRole('button', { name: 'Timeline', exact: true }).click();
    const legend = page.getByText('Legend', { exact: true }).locator('xpath=following-sibling::ul[1]');
    await legend.waitFor();
    const legendText = (await legend.textContent()) ?? '';
    for (const name of ['Death', 'Phase']) expect(legendText).toContain(name);
    expect(legendText).not.toMatch(/mark-|soft ink|accent|success/);
    expect(page.errors).toEqual([]);
    await page.close();
  });
});
