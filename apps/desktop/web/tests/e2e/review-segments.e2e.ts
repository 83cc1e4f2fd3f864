/** The review page's commit callout and its countdown, the Parse tab and the compare dialog, against a fake service. */
import type { Page } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge } from '../harness/fake-bridge';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { GAME, iso, serveReview, type ReviewWorld } from './review-fixtures';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let world: ReviewWorld;
let game: Record<string, unknown>;
let preview: Record<string, unknown> | null;
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const START = Date.parse('2026-12-16T05:00:00.000Z');
const PARSE_GAME = { ...GAME, capabilities: { ...GAME.capabilities, has_parse_integration: true, parse_provider: 'fflogs' } };

const pov = (id: string, fight: string) => ({
  id,
  fight_id: fight,
  uploader_id: 'u1',
  player_name: id,
  state: 'ready',
  playback_url: `http://127.0.0.1:9/${id}.webm`,
  duration_ms: 100_000,
  sync_offset_ms: 0,
  captured_at: iso(0),
  take_of: null,
  take_index: 0
});

beforeAll(async () => {
  [app, browser] = await Promise.all([serveBuild(), launchChromium()]);
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
  game = GAME;
  preview = null;
  world = {
    session: { id: 's1', title: 'Prog night' },
    pulls: [
      { id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 61_000, status: 'clear', note: 'finally', phase_reached_key: 'P4' },
      { id: 'p2', session_id: 's1', sort_order: 1, title: 'Pull 2', duration_ms: 100_000, status: 'wipe', boss_hp_remaining_pct: 12.4 },
      { id: 'p3', session_id: 's1', sort_order: 2, title: 'Pull 3', duration_ms: 42_000 }
    ],
    videos: [pov('va', 'p1'), pov('vb', 'p2'), pov('vc', 'p3')],
    markers: [],
    role: 'caller'
  };
  serveReview(svc, world);
  svc.route('GET', '/api/sessions/:sid', () => ({ session: world.session, group_id: 'g9', group_name: 'Kanso', game }));
  svc.route('GET', '/api/sessions/:sid/comments', () => []);
  svc.route('GET', '/api/sessions/:sid/pulls/commit', () => preview ?? { status: 404, json: { message: 'No preview' } });
  svc.route('PATCH', '/api/sessions/:sid/pulls/:pid', (req) => {
    const p = world.pulls.find((x) => x.id === req.params.pid)!;
    Object.assign(p, req.json as object);
    return p;
  });
});
afterEach(async () => {
  await svc?.close();
});

async function open(path = '/static/g9/session/s1', clockAt?: number): Promise<Page & { errors: string[] }> {
  const page = (await browser.newPage()) as Page & { errors: string[] };
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (clockAt !== undefined) await page.clock.install({ time: clockAt });
  await routeServiceTo(page, svc.url);
  await addFakeBridge(page, {
    commands: {
      get_stored_tokens: { ok: { token: 'stored-token', refresh_token: 'stored-refresh' } },
      store_tokens: { ok: null },
      get_act_status: { ok: { game_pref: '', pending_games: '', active: false } },
      set_active_game: { ok: {} },
      get_recent_recordings: { ok: [] }
    }
  });
  await page.goto(app.origin + path);
  await page.getByTestId('session-header').waitFor();
  return page;
}
const bodies = (method: string, re: RegExp) => svc.requests.filter((r) => r.method === method && re.test(r.pathname)).map((r) => r.json);
const eyebrow = (page: Page) => page.getByTestId('header-eyebrow').textContent();
const until = (page: Page, fn: () => boolean | Promise<boolean>) =>
  expect.poll(fn, { timeout: 10_000, interval: 50 }).toBe(true).catch(async (e) => {
    await page.screenshot({ path: join(ARTIFACTS, 'review-segments-failure.png'), fullPage: true });
    throw e;
  });

const uncommitted = (over: Record<string, unknown> = {}) => ({
  state: { mode: null, cut_state: null, auto_commit_at: null, auto_commit_mode: 'cut', ...over },
  keep_whole: { default: true, can_cut: true, can_keep_whole: true, static_keeps_whole: false },
  can_commit: true,
  cut_available: true,
  blocked: [],
  pulls: [{}, {}, {}],
  recordings: [{}],
  totals: { recorded_ms: 600_000, kept_ms: 203_000, bytes: 2_000_000_000, freed_bytes: 1_500_000_000 }
});

describe('pending-commit callout', () => {
  it('counts down to the automatic cut on a 30 s tick', async () => {
    world.session.pulls_windowed = true;
    // 2 min 50 s away reads "3m"; one tick later it is 2 min 20 s, "2m". The page's clock runs on
    // while it loads, so each reading leaves some seconds to spare.
    preview = uncommitted({ auto_commit_at: new Date(START + 170_000).toISOString() });
    const page = await open('/static/g9/session/s1', START);
    const callout = page.getByTestId('pulls-pending-callout');
    await callout.waitFor();
    expect(await callout.getAttribute('data-tone')).toBe('warn');
    expect(await callout.textContent()).toContain('3 segments not committed. In 3m the recordings are cut to them and 1.5 GB outside them is deleted.');
    await page.clock.runFor(30_000);
    await until(page, async () => (await callout.textContent())!.includes('In 2m'));
    // Past the due time it never reads a negative wait.
    await page.clock.runFor(150_000);
    await until(page, async () => (await callout.textContent())!.includes('In under a minute'));
    await page.screenshot({ path: join(ARTIFACTS, 'review-commit-callout.png') });
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('offers its actions only to those who may call segments', async () => {
    world.session.pulls_windowed = true;
    world.role = 'member';
    preview = uncommitted();
    let page = await open();
    const callout = page.getByTestId('pulls-pending-callout');
    await callout.waitFor();
    expect(await callout.textContent()).toContain('A day after the session finishes, the recordings are cut to them and the rest deleted.');
    expect(await callout.getByRole('button').count()).toBe(0);
    await page.close();

    world.role = 'caller';
    page = await open();
    await page.getByTestId('pulls-pending-callout').getByRole('button', { name: 'Edit segments' }).click();
    await page.waitForURL(/\/static\/g9\/session\/s1\/pulls$/);
    await page.close();
  });

  it('retries a failed cut through the commit dialog; a refused commit keeps the dialog with the reason', async () => {
    world.session.cut_state = 'failed';
    preview = uncommitted({ cut_state: 'failed', cut_attempts: 3 });
    let refuse = true;
    svc.route('POST', '/api/sessions/:sid/pulls/commit', () => {
      if (refuse) return { status: 409, json: { message: 'The segments changed meanwhile' } };
      preview = { ...uncommitted({ mode: 'keep_whole' }), recordings: [{}] };
      world.session.cut_state = null;
      return preview;
    });
    const page = await open();
    const callout = page.getByTestId('pulls-pending-callout');
    await callout.waitFor();
    expect(await callout.getAttribute('data-tone')).toBe('danger');
    expect(await callout.textContent()).toContain('failed 3 times and stopped retrying');
    await callout.getByRole('button', { name: 'Retry…' }).click();
    const dialog = page.getByTestId('commit-dialog');
    expect(await dialog.textContent()).toContain('Commit these 3 segments?');
    await page.getByTestId('commit-confirm').click();
    await dialog.getByRole('alert').filter({ hasText: 'The segments changed meanwhile' }).waitFor();
    expect(await callout.isVisible()).toBe(true);

    refuse = false;
    const loads = svc.count('GET', '/api/sessions/s1');
    await page.getByTestId('commit-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    // Committed: the reply's preview leaves nothing to tell, and the session is read again after it.
    await callout.waitFor({ state: 'detached' });
    await until(page, () => svc.count('GET', '/api/sessions/s1') === loads + 1);
    expect(bodies('POST', /\/pulls\/commit$/)).toEqual([{ keep_whole: true }, { keep_whole: true }]);
    expect(page.errors).toEqual([]);
    await page.close();
  });
});

const SUMMARY = {
  cached: true,
  fetched_at: '2026-12-15T21:00:00.000Z',
  payload: {
    data: {
      reportData: {
        report: {
          fights: [{ startTime: 500_000 }],
          table: {
            data: {
              entries: [
                { name: 'Bram Ode', type: 'WhiteMage', total: 3_000_000, dps: 5_020.4 },
                { name: 'Aki Tano', type: 'DarkKnight', total: 9_000_000, activeDPS: 15_061.2, dps: 1 },
                { name: '<img src=x onerror=alert(1)>', type: 'LimitBreak', total: 500, dps: 8 }
              ]
            }
          },
          deaths: { data: { entries: [{ name: 'Bram Ode', timestamp: 595_000, killingAbilityName: 'Akh Morn' }] } }
        }
      }
    }
  }
};

describe('parse tab', () => {
  it('is offered only for a game with a parse integration', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'History', exact: true }).waitFor();
    expect(await page.getByRole('button', { name: 'Parse', exact: true }).count()).toBe(0);
    await page.close();
  });

  it('links a report fight, shows its damage and deaths, and a death row seeks the video', async () => {
    game = PARSE_GAME;
    let release: () => void = () => {};
    const held = new Promise<void>((ok) => (release = ok));
    svc.route('GET', '/api/integrations/fflogs/reports/:rid/fights/:fi/summary', async () => {
      await held;
      return SUMMARY;
    });
    const page = await open('/static/g9/session/s1?pull=p2');
    await page.getByRole('button', { name: 'Parse', exact: true }).click();
    const tab = page.getByTestId('parse-tab');
    expect(await tab.getByTestId('parse-status').textContent()).toBe('Not linked');
    expect(await tab.getByTestId('parse-damage').textContent()).toContain('Link a report to load rDPS and deaths.');
    expect(await tab.getByTestId('parse-deaths').textContent()).toContain('No deaths recorded.');

    await tab.getByLabel('FFLogs report').fill('  aB7xKq2M ');
    await tab.getByLabel('Fight').fill('3');
    await tab.getByRole('button', { name: 'Fetch parse' }).click();
    await tab.getByTestId('parse-loading').waitFor();
    expect(bodies('PATCH', /\/pulls\/p2$/)).toEqual([{ fflogs_report_id: 'aB7xKq2M', fflogs_fight_index: 3 }]);
    release();
    await tab.getByTestId('parse-loading').waitFor({ state: 'detached' });
    expect(svc.requests.filter((r) => r.pathname.includes('/fflogs/')).map((r) => r.pathname)).toEqual(['/api/integrations/fflogs/reports/aB7xKq2M/fights/3/summary']);

    const status = await tab.getByTestId('parse-status').textContent();
    expect(status).toMatch(/^LINKED · CACHED .+ · fight 3 · 100s · 12% remaining$/);
    const rows = tab.getByTestId('parse-damage-row');
    expect(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-job')))).toEqual(['DRK', 'WHM', 'LIM']);
    expect(await rows.first().textContent()).toContain('15.1k');
    // Names from the report are text, never markup.
    expect(await rows.nth(2).textContent()).toContain('<img src=x onerror=alert(1)>');
    expect(await tab.locator('img').count()).toBe(0);
    expect(await tab.getByTestId('parse-damage-head').textContent()).toBe('RAID 20.1k · 3 PLAYERS');
    const bars = await tab.getByTestId('parse-bar').evaluateAll((els) => els.map((e) => parseFloat((e as HTMLElement).style.width)));
    expect(bars[0]).toBe(100);
    expect(bars[1]).toBeCloseTo((3 / 9) * 100, 2);
    await page.screenshot({ path: join(ARTIFACTS, 'review-parse-tab.png'), fullPage: true });

    const death = tab.getByTestId('parse-death-row');
    expect(await death.textContent()).toMatch(/1:35\s*WHM\s*Bram Ode\s*Akh Morn/);
    await death.click();
    await page.getByTestId('review-stage').waitFor();
    expect(await page.getByTestId('review-stage').getAttribute('data-playhead')).toBe('95');
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('shows the service’s refusals where they happened', async () => {
    game = PARSE_GAME;
    world.pulls[1].fflogs_report_id = 'gone';
    world.pulls[1].fflogs_fight_index = 2;
    let summaryReply: unknown = { status: 502, json: { message: 'FFLogs is unreachable' } };
    svc.route('GET', '/api/integrations/fflogs/reports/:rid/fights/:fi/summary', () => summaryReply);
    let refuse = true;
    svc.route('PATCH', '/api/sessions/:sid/pulls/:pid', (req) =>
      refuse ? { status: 422, json: { message: 'That report is private' } } : Object.assign(world.pulls[1], req.json as object)
    );
    const page = await open('/static/g9/session/s1?pull=p2');
    await page.getByRole('button', { name: 'Parse', exact: true }).click();
    const tab = page.getByTestId('parse-tab');
    // The stored link fills the fields and loads at once.
    await tab.getByTestId('parse-load-error').filter({ hasText: 'FFLogs is unreachable' }).waitFor();
    expect([await tab.getByLabel('FFLogs report').inputValue(), await tab.getByLabel('Fight').inputValue()]).toEqual(['gone', '2']);
    expect(await tab.getByTestId('parse-status').textContent()).toBe('Not linked');

    await tab.getByRole('button', { name: 'Fetch parse' }).click();
    await tab.getByTestId('parse-link-error').filter({ hasText: 'That report is private' }).waitFor();
    expect(world.pulls[1].fflogs_fight_index).toBe(2);

    // A fight below 1 is never sent.
    await tab.getByLabel('Fight').fill('0');
    expect(await tab.getByRole('button', { name: 'Fetch parse' }).isDisabled()).toBe(true);

    // Fetching the same link again, once the report service is back, loads it anew.
    refuse = false;
    summaryReply = SUMMARY;
    await tab.getByLabel('Fight').fill('2');
    await tab.getByRole('button', { name: 'Fetch parse' }).click();
    await tab.getByTestId('parse-damage-row').first().waitFor();
    expect([await tab.getByTestId('parse-link-error').count(), await tab.getByTestId('parse-load-error').count()]).toEqual([0, 0]);
    expect(svc.requests.filter((r) => r.pathname.includes('/fflogs/')).map((r) => r.pathname)).toEqual([
      '/api/integrations/fflogs/reports/gone/fights/2/summary',
      '/api/integrations/fflogs/reports/gone/fights/2/summary'
    ]);
    expect(bodies('PATCH', /\/pulls\/p2$/)).toEqual([
      { fflogs_report_id: 'gone', fflogs_fight_index: 2 },
      { fflogs_report_id: 'gone', fflogs_fight_index: 2 }
    ]);
    await page.close();
  });

  it('names an unsupported provider instead of the report fields', async () => {
    game = { ...GAME, capabilities: { ...GAME.capabilities, has_parse_integration: true, parse_provider: 'tracker-x' } };
    const page = await open();
    await page.getByRole('button', { name: 'Parse', exact: true }).click();
    const none = page.getByTestId('parse-no-provider');
    expect(await none.textContent()).toContain('This game has no third-party parse integration wired up (tracker-x).');
    expect(await none.textContent()).toContain('Timeline and History still work.');
    expect(await page.getByLabel('FFLogs report').count()).toBe(0);
    await page.close();
  });
});

describe('compare dialog', () => {
  it('opens on the shown segment beside another, keeps its picks, and opens a segment', async () => {
    const page = await open();
    expect(await eyebrow(page)).toBe('Segment #3');
    await page.getByRole('button', { name: 'Compare segments' }).click();
    const dialog = page.getByTestId('compare-dialog');
    const left = dialog.getByTestId('compare-left');
    const right = dialog.getByTestId('compare-right');
    expect(await left.getByRole('combobox').inputValue()).toBe('p3');
    expect(await right.getByRole('combobox').inputValue()).toBe('p1');
    expect(await right.getByRole('combobox').locator('option').allTextContents()).toEqual(['#1 · Clear · finally', '#2 · Wipe', '#3']);
    // The clear on the right brings the boss HP and phase rows to both sides.
    expect([await left.getByTestId('compare-hp').textContent(), await right.getByTestId('compare-hp').textContent()]).toEqual(['—', '0% (clear)']);
    expect([await left.getByTestId('compare-phase').textContent(), await right.getByTestId('compare-phase').textContent()]).toEqual(['—', 'P4']);

    await right.getByRole('combobox').selectOption('p2');
    expect(await right.getByTestId('compare-hp').textContent()).toBe('12%');
    expect(await right.getByTestId('compare-status').getAttribute('data-tone')).toBe('error');
    expect(await left.getByTestId('compare-phase').count()).toBe(0);
    await page.screenshot({ path: join(ARTIFACTS, 'review-compare.png') });

    // The backdrop closes it; the picks stay for the next opening, here from the History tab.
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'History', exact: true }).click();
    await page.getByRole('button', { name: 'Compare two' }).click();
    expect([await left.getByRole('combobox').inputValue(), await right.getByRole('combobox').inputValue()]).toEqual(['p3', 'p2']);

    await right.getByRole('button', { name: 'Open segment →' }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(page, async () => (await eyebrow(page)) === 'Segment #2');
    await page.getByTestId('review-stage').waitFor();
    expect(page.errors).toEqual([]);
    await page.close();
  });

  it('is not offered with a single segment', async () => {
    world.pulls = world.pulls.slice(0, 1);
    const page = await open();
    await page.getByRole('button', { name: 'History', exact: true }).click();
    await page.getByTestId('history-tab').waitFor();
    expect(await page.getByRole('button', { name: /^Compare/ }).count()).toBe(0);
    await page.close();
  });
});

describe('adding a segment from the page', () => {
  it('an empty session offers a manager the add sheet, and the new segment opens', async () => {
    world.role = 'manager';
    world.pulls = [];
    world.videos = [];
    svc.route('POST', '/api/sessions/:sid/pulls', (req) => {
      const p = { id: 'p9', session_id: 's1', sort_order: 0, ...(req.json as object) };
      world.pulls.push(p);
      return p;
    });
    const page = await open();
    await page.getByTestId('session-empty').getByRole('button', { name: '+ Add segment' }).click();
    const sheet = page.getByTestId('add-segment-sheet');
    await sheet.getByLabel('Title').fill('Warm-up');
    await sheet.getByRole('button', { name: 'Add Segment' }).click();
    await sheet.waitFor({ state: 'detached' });
    await until(page, async () => (await eyebrow(page)) === 'Segment #1');
    expect(await page.getByTestId('header-title').textContent()).toBe('Warm-up');
    expect((bodies('POST', /\/pulls$/)[0] as { title: string }).title).toBe('Warm-up');
    // The new segment was hydrated: its markers and positions were asked for.
    await until(page, () => svc.requests.some((r) => r.pathname === '/api/sessions/s1/pulls/p9/positions'));
    await page.close();
  });

  it('where segments are edited as lanes, the history tab’s add leads to the editor', async () => {
    world.session.pulls_windowed = true;
    const page = await open();
    await page.getByRole('button', { name: 'History', exact: true }).click();
    await page.getByTestId('history-tab').getByRole('button', { name: '+ Add segment' }).click();
    await page.waitForURL(/\/static\/g9\/session\/s1\/pulls$/);
    await page.close();
  });
});

