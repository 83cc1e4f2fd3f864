import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge } from '../harness/fake-bridge';
import { enterLocalMode, QUIET_SHELL } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { axeProblems, layoutProblems, surfaceOf, WINDOW_SIZES, type AxeProblem } from '../harness/screen-audit';
import type { ServedApp } from '../harness/static-server';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { SOURCES } from './recorder-fixtures';
import { clockVideos, openReview, startClockRig, serveReview, type ClockFiles, type ReviewWorld } from './review-fixtures';

// Every screen and dialog, opened as a person would, at both window sizes: no serious or critical
// accessibility finding, no text covered or cut.
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';

let rig: Awaited<ReturnType<typeof startClockRig>>;
let app: ServedApp;
let browser: LaunchedChromium;
let files: ClockFiles;

beforeAll(async () => {
  rig = await startClockRig();
  ({ app, browser, files } = rig);
}, 180_000);
afterAll(() => rig?.close());

type Findings = Record<string, { axe: AxeProblem[]; layout: string[] }>;

/** Audits what is on screen now under `label`, at both window sizes, with a screenshot of each. */
async function audit(page: Page, label: string, found: Findings, scope?: string): Promise<void> {
  for (const size of WINDOW_SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const key = `${label} @${size.width}×${size.height}`;
    found[key] = { axe: await axeProblems(page, scope), layout: await layoutProblems(page) };
    await page.screenshot({ path: join(ARTIFACTS, `audit-${label.replace(/[^a-z0-9]+/gi, '-')}-${size.width}.png`) });
  }
}
const problems = (found: Findings) => Object.fromEntries(Object.entries(found).filter(([, f]) => f.axe.length || f.layout.length));

const T0 = Date.parse('2026-12-15T20:00:00.000Z');
const at = (ms: number) => new Date(T0 + ms).toISOString();
const SID = 'audit-night';
type Rec = Record<string, unknown>;
type Db = { user: { id: string }; sessions: Rec[]; videos: Rec[]; pulls: Rec[]; documents: Rec[] };

/** A finished night with two local POVs and one pull, so the review, the editor and the settings have content. */
function night(db: Db) {
  const made = at(-3_600_000);
  db.sessions.unshift({
    ...db.sessions[0], id: SID, title: 'Tuesday prog', description: 'Door two', scheduled_for: at(0), started_at: at(0), ended_at: at(60_000),
    started_at_source: 'derived', ended_at_source: 'derived', pulls_changed_at: made, created_at: made, updated_at: made
  });
  const video = (id: string, name: string, path: string, ms: number, atMs: number) => ({
    id, session_id: SID, uploader_id: db.user.id, player_name: name, s3_key: `local:${path}`, file_size_bytes: 1000, duration_ms: ms,
    width: null, height: null, codec: null, state: 'ready', sync_offset_ms: 0, fight_id: null, captured_at: at(atMs), take_of: null,
    take_index: 0, origin: 'file', created_at: made
  });
  db.videos.push(video('v-ann', 'Ann Vale', files.a, 14_000, -2000), video('v-bo', 'Bo Reed', files.c, 10_000, 1500));
  db.documents.push({
    id: 'plan', group_id: GID, title: 'Door two plan', encounter_key: null, encounter_name: null, rev: 1, images: [],
    body: '## Positions\n\nTanks north, healers centre.\n\n### Phase 2\n\n- Stack on the marker\n- Spread at **Flare**\n',
    updated_by: db.user.id, updated_by_name: 'Local Player', updated_at: made, created_at: made
  });
  db.pulls.push({
    id: 'pull-1', session_id: SID, act_import_id: null, encounter_key: null, title: 'Pull 1', sort_order: 0, pull_index: 1, status: null,
    duration_ms: 8000, started_at: at(1000), ended_at: at(9000), source: 'manual', primary_act_import_id: null, tagged_by: null,
    tagged_at: null, created_at: made
  });
}

/** Opens a modal dialog, audits only it (the page behind is inert), and closes it again. */
async function auditDialog(page: Page, label: string, found: Findings, open: () => Promise<unknown>, close?: () => Promise<unknown>): Promise<void> {
  await open();
  const dialog = page.locator('dialog[open]').last();
  await dialog.waitFor();
  await audit(page, label, found, 'dialog[open]');
  if (close) await close();
  else await dialog.getByRole('button', { name: /^(Cancel|Close)$/ }).first().click();
  await expect.poll(() => page.locator('dialog[open]').count(), { timeout: 10_000 }).toBe(0);
}

describe('screens in local mode', () => {
  it('every route and its dialogs', { timeout: 300_000 }, async () => {
    const found: Findings = {};
    const page = await enterLocalMode(browser, app.origin, {
      mediaOrigin: files.media.origin,
      commands: { get_recording_sources: { ok: SOURCES }, is_game_process_running: { ok: false }, log_timeline_event: { ok: null } }
    });
    const db = await readLocalDatabase<Db>(page);
    night(db);
    await writeLocalDatabase(page, db);
    const visit = async (path: string, ready: () => Promise<unknown>) => {
      await page.goto(app.origin + path);
      await ready();
    };
    const main = () => page.getByTestId('page-area').waitFor();
    const button = (name: string | RegExp) => page.getByRole('button', { name }).first();

    await visit('/', () => page.getByTestId('session-row').first().waitFor());
    await audit(page, 'home', found);
    await auditDialog(page, 'new session', found, () => button(/^\+ New /).click());
    await auditDialog(page, 'delete session', found, () => page.getByRole('button', { name: /^Delete / }).first().click(), () => page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click());
    await auditDialog(page, 'recording picker', found, () => page.getByTestId('record-button').click(), () => page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click());
    for (const path of ['/history', '/library', '/parses', '/timeline']) {
      await visit(path, main);
      await page.waitForLoadState('networkidle');
      await audit(page, path.slice(1), found);
    }
    await visit('/settings', () => page.getByRole('navigation', { name: 'Settings sections' }).waitFor());
    for (const t of ['Video', 'Content', 'Recording', 'Hotkeys', 'Overlay', 'Updates', 'Account']) {
      await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: t }).click();
      await page.locator(`[data-pane="${t.toLowerCase()}"]`).waitFor();
      await audit(page, `settings ${t}`, found);
    }
    // Every marker swatch, on its row and in the add menu, paints a colour.
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Hotkeys' }).click();
    await page.getByRole('button', { name: '+ Add a marker key' }).click();
    await page.getByRole('menu').waitFor();
    await audit(page, 'settings Hotkeys add menu', found);
    const swatches = await page.locator('[data-pane="hotkeys"] .swatch').evaluateAll((els) =>
      els.map((e) => ({ label: (e.parentElement?.textContent ?? '').trim().slice(0, 20), bg: getComputedStyle(e).backgroundColor }))
    );
    expect(swatches.length).toBeGreaterThanOrEqual(7);
    expect(swatches.filter((w) => w.bg === 'rgba(0, 0, 0, 0)' || w.bg === 'transparent')).toEqual([]);

    await visit(`/static/${GID}`, main);
    await page.waitForLoadState('networkidle');
    await audit(page, 'roster', found);
    await visit(`/static/${GID}/availability`, main);
    await auditDialog(page, 'time zone', found, () => page.getByTestId('timezone-dialog').waitFor(), () => page.locator('dialog[open]').getByRole('button', { name: 'That’s right' }).click());
    await audit(page, 'availability', found);
    await visit(`/static/${GID}/documents`, main);
    await auditDialog(page, 'new document', found, () => button('+ New document').click());
    await audit(page, 'documents', found);
    await visit(`/static/${GID}/documents/plan`, () => page.getByRole('heading', { name: 'Positions' }).waitFor());
    await audit(page, 'document', found);
    await page.getByRole('button', { name: 'Edit' }).click();
    const prose = page.locator('.de__prose');
    await prose.getByRole('heading', { name: 'Positions' }).waitFor();
    await audit(page, 'document editor', found);
    // Headings keep their rank in the rich view, and its writing area shows its edge.
    const look = await prose.evaluate((el) => {
      const size = (sel: string) => parseFloat(getComputedStyle(el.querySelector(sel)!).fontSize);
      const cs = getComputedStyle(el);
      return { h2: size('h2'), h3: size('h3'), p: size('p'), edge: cs.borderTopWidth, edgeColour: cs.borderTopColor, page: getComputedStyle(document.body).backgroundColor };
    });
    expect(look.h2).toBeGreaterThan(look.h3);
    expect(look.h3).toBeGreaterThan(look.p);
    expect(look.edge).toBe('1px');
    expect(look.edgeColour).not.toBe(look.page);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByTestId('document-editor').waitFor({ state: 'detached' });

    await visit(`/static/${GID}/session/${SID}?pull=pull-1`, () => page.getByTestId('review-stage').waitFor());
    await page.locator('[data-testid="review-stage"] video[data-role="presenting"]').waitFor();
    await audit(page, 'review', found);
    await auditDialog(page, 'ACT import', found, () => button('+ ACT log').click(), () => page.locator('dialog[open]').getByRole('button', { name: /Cancel|Close/ }).first().click());
    await visit(`/static/${GID}/session/${SID}/pulls`, () => page.getByTestId('pulls-editor').waitFor());
    await audit(page, 'segment editor', found);
    await auditDialog(page, 'commit', found, () => page.getByTestId('pulls-commit').click(), () => page.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click());
    await visit(`/static/${GID}/session/${SID}/settings`, () => page.getByTestId('session-settings').waitFor());
    await audit(page, 'session settings', found);
    await page.getByLabel('Title', { exact: true }).fill('Tuesday reclear');
    await page.getByTestId('save-bar').waitFor();
    await audit(page, 'session settings with unsaved changes', found);
    expect(problems(found)).toEqual({});
  });
});

describe('review page against the service', () => {
  let svc: FakeService;
  // A browser of its own: the local-mode tour leaves local mode switched on in its profile.
  let signedIn: LaunchedChromium;
  beforeAll(async () => {
    signedIn = await launchChromium();
  });
  afterAll(async () => {
    await signedIn?.close();
    await svc?.close();
  });

  const newWorld = (): ReviewWorld => ({
    session: { id: 's1', title: 'Prog night', created_at: '2026-12-15T19:00:00.000Z' },
    pulls: [{ id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 11_000, started_at: '2026-12-15T20:00:00.000Z' }],
    videos: clockVideos(files),
    markers: [{ id: 'mk1', fight_id: 'p1', timestamp_ms: 4_000, marker_type: 'death', label: 'Bram died', metadata: {} }],
    role: 'manager'
  });

  it('while the first Play waits for the player to buffer, the stage says it is loading', async () => {
    svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
    serveReview(svc, newWorld());
    // The player's play() settles only when the test lets it, as a pipeline that is still buffering does.
    const page = await signedIn.newPage();
    await page.addInitScript(() => {
      const real = HTMLMediaElement.prototype.play;
      const held: (() => void)[] = [];
      (window as unknown as { __release: () => void }).__release = () => held.splice(0).forEach((go) => go());
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        return new Promise<void>((resolve, reject) => held.push(() => real.call(this).then(resolve, reject)));
      };
    });
    await routeServiceTo(page, svc.url);
    await addFakeBridge(page, { commands: { ...QUIET_SHELL, get_stored_tokens: { ok: { token: 'stored-token', refresh_token: 'stored-refresh' } }, store_tokens: { ok: null } }, mediaOrigin: files.media.origin });
    await page.goto(app.origin + '/static/g9/session/s1?pull=p1');
    await page.locator('[data-testid="review-stage"] video[data-role="presenting"]').waitFor();
    expect(await page.getByTestId('stage-loading').count()).toBe(0);
    await page.getByTestId('review-stage').getByRole('button', { name: 'Play' }).click();
    await page.getByTestId('stage-loading').waitFor();
    expect(await page.getByTestId('stage-loading').textContent()).toBe('Loading the video…');
    await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await page.getByTestId('stage-loading').waitFor({ state: 'detached' });
    await page.getByTestId('review-stage').hover();
    await page.getByTestId('review-stage').getByRole('button', { name: 'Pause' }).waitFor();
    await page.close();
    await svc.close();
  });

  it('each dialog has a surface of its own and passes', { timeout: 240_000 }, async () => {
    svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 200_000 });
    const world: ReviewWorld = {
      session: { id: 's1', title: 'Prog night', created_at: '2026-12-15T19:00:00.000Z' },
      pulls: [{ id: 'p1', session_id: 's1', sort_order: 0, title: 'Pull 1', duration_ms: 11_000, started_at: '2026-12-15T20:00:00.000Z' }],
      videos: clockVideos(files),
      markers: [{ id: 'mk1', fight_id: 'p1', timestamp_ms: 4_000, marker_type: 'death', label: 'Bram died', metadata: {} }],
      role: 'manager'
    };
    serveReview(svc, world);
    svc.route('GET', '/api/groups/:gid/sessions', () => [world.session, { id: 's2', title: 'Tuesday', created_at: '2026-12-14T19:00:00.000Z' }]);
    svc.route('GET', '/api/sessions/:sid/comments', () => []);
    const found: Findings = {};
    const surfaces: Record<string, string | null> = {};
    const page = await openReview(signedIn, svc, app.origin, '/static/g9/session/s1?pull=p1', files.media);
    await page.getByTestId('review-stage').waitFor();
    await page.locator('[data-testid="review-stage"] video[data-role="presenting"]').waitFor();
    await audit(page, 'review with POVs', found);
    // The marker's dot in "What just happened" takes its type's colour.
    const dots = page.getByTestId('near-row').locator('span.rounded-full');
    await dots.first().waitFor();
    expect(await dots.evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor))).toEqual(['rgb(224, 82, 99)']);

    const dialogs: [string, () => Promise<unknown>, string, () => Promise<unknown>][] = [
      ['Upload POV', () => page.getByRole('button', { name: '+ Upload POV' }).click(), 'upload-pov-dialog', () => page.getByTestId('upload-pov-dialog').getByRole('button', { name: 'Cancel' }).click()],
      ['Export clip', () => page.getByRole('button', { name: 'Export clip' }).click(), 'export-clip-dialog', () => page.getByTestId('export-clip-dialog').getByRole('button', { name: 'Close' }).click()],
      ['Move POV', () => page.locator('[data-testid="pov-chip"][data-pov-key="vb"]').getByTitle('Move this POV to another segment').click(), 'move-pov-panel', () => page.getByTestId('move-pov-panel').getByRole('button', { name: 'Close' }).click()],
      ['Marker composer', () => page.getByRole('button', { name: /Mark this segment/ }).click(), 'marker-composer', () => page.getByTestId('marker-composer').getByRole('button', { name: 'Cancel' }).click()],
      [
        'Add segment',
        async () => {
          await page.getByRole('button', { name: 'History' }).click();
          await page.getByRole('button', { name: '+ Add segment' }).first().click();
        },
        'add-segment-sheet',
        () => page.keyboard.press('Escape')
      ]
    ];
    for (const [label, open, testid, close] of dialogs) {
      await open();
      const panel = page.getByTestId(testid);
      await panel.waitFor();
      surfaces[label] = await surfaceOf(panel);
      await audit(page, label, found, `[data-testid="${testid}"]`);
      await close();
      await panel.waitFor({ state: 'detached' });
    }
    // The group dialogs, from the switcher's menu.
    for (const item of ['+ New roster', '→ Join with a code or link']) {
      await page.getByTestId('group-switcher').getByRole('button', { name: /Kanso/ }).click();
      await page.getByRole('menu').waitFor();
      await audit(page, 'group menu', found);
      await auditDialog(page, item, found, () => page.getByRole('menuitem', { name: item }).click());
    }
    await page.getByRole('button', { name: 'Notifications' }).click();
    await page.getByTestId('bell-panel').waitFor();
    surfaces['Notifications'] = await surfaceOf(page.getByTestId('bell-panel'));
    await audit(page, 'notifications', found, '[data-testid="bell-panel"]');
    await page.close();
    // Signed out: the sign-in screen.
    const out = await signedIn.newPage();
    await routeServiceTo(out, svc.url);
    await addFakeBridge(out, { commands: { ...QUIET_SHELL } });
    await out.goto(app.origin + '/login');
    await out.getByRole('button', { name: 'Continue locally' }).waitFor();
    await audit(out, 'sign-in', found);
    await out.close();
    expect(Object.entries(surfaces).filter(([, bg]) => !bg)).toEqual([]);
    expect(Object.keys(surfaces)).toHaveLength(dialogs.length + 1);
    console.log(JSON.stringify(problems(found), null, 1));
    expect(problems(found)).toEqual({});
  });
});
