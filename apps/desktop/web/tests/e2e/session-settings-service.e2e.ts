import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The session settings against a fake web service: the retention panel's states, its actions and the roster row.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');

const NOW = Date.now();
const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test', timezone: null };
const GAME = { key: 'ffxiv', display_name: 'Game', group_label: 'Static', vocabulary: { session: 'raid night', segment: 'pull' } };
const RIGHTS = { can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true };
const MEMBERS = [
  { user_id: 'u4', username: 'zed', character_name: 'Zed', role: 'member' },
  { user_id: 'u2', username: 'amy', character_name: 'Amy', role: 'manager' },
  { user_id: 'u1', username: 'kaimora', character_name: 'Bo Kai', role: 'owner' },
  { user_id: 'u3', username: 'cy', character_name: '  ', role: 'manager' }
];
const SESSION = {
  id: 's1', group_id: 'g9', title: 'Prog night', description: 'Door two', is_public: false, sync_state: 'synced',
  scheduled_for: null, started_at: new Date(NOW - 3_600_000).toISOString(), started_at_source: 'derived',
  ended_at: null, ended_at_source: 'derived', finished: null, pov_retention: 'all', favorited_at: null,
  created_at: new Date(NOW - 7_200_000).toISOString(), updated_at: new Date(NOW - 60_000).toISOString()
};
const pov = (id: string, fight_id: string | null, take_of: string | null = null) => ({ id, fight_id, take_of, state: 'ready' });
const VIDEOS = [pov('a1', 'A'), pov('a2', 'A'), pov('a3', 'A'), pov('b1', 'B'), pov('n1', null), pov('n2', null), pov('t1', 'B', 'b1')];
const TOTALS = { kept_ms: 30 * 60_000, recorded_ms: 2 * 3_600_000, freed_bytes: 2_500_000_000 };
const preview = (over: Record<string, unknown> = {}) => ({
  cut_available: true, cut_unavailable_reason: null, blocked: [], keep_whole: { can_cut: true }, totals: TOTALS,
  state: { cut_state: null, progress: null, cut_error: null, cut_retry_at: null }, ...over
});

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 90_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups/games', () => [GAME]);
  svc.route('GET', '/api/groups', () => [{ id: 'g9', name: 'Kanso', game: GAME, role: 'owner', entitlements: RIGHTS }]);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/:gid/presence', () => ({ recording: [], heartbeat_seconds: 30 }));
  svc.route('GET', '/api/groups/invites/mine', () => []);
});
afterEach(async () => {
  await svc?.close();
});

interface Served {
  session: Record<string, unknown>;
  videos: unknown[];
}

function serve(opts: { session?: Record<string, unknown>; keepWhole?: boolean; rights?: Record<string, boolean>; preview?: unknown; videos?: unknown[] } = {}): Served {
  const state: Served = { session: { ...SESSION, ...opts.session }, videos: opts.videos ?? VIDEOS };
  const group = { id: 'g9', name: 'Kanso', game: GAME, role: 'owner', entitlements: opts.rights ?? RIGHTS, keep_whole_recordings: opts.keepWhole ?? false };
  svc.route('GET', '/api/sessions/s1', () => ({ session: state.session, group_id: 'g9', group_name: 'Kanso' }));
  svc.route('GET', '/api/groups/g9', () => ({ group, members: MEMBERS, invites: [{ id: 'i1', status: 'pending' }, { id: 'i2', status: 'accepted' }] }));
  svc.route('GET', '/api/sessions/s1/videos', () => state.videos);
  svc.route('GET', '/api/sessions/s1/pulls/commit', () => opts.preview ?? preview());
  svc.route('PATCH', '/api/sessions/s1', (req) => {
    const body = req.json as Record<string, unknown>;
    const { favorited, ...rest } = body;
    state.session = { ...state.session, ...rest, ...(favorited === undefined ? {} : { favorited_at: favorited ? new Date().toISOString() : null }) };
    return state.session;
  });
  return state;
}

async function open(): Promise<Page> {
  const page = await openSignedIn(browser, app.origin, svc.url, '/static/g9/session/s1/settings');
  await page.getByTestId('retention-panel').or(page.getByTestId('view-only-notice')).first().waitFor();
  return page;
}

const text = async (page: Page, testid: string) => ((await page.getByTestId(testid).count()) ? ((await page.getByTestId(testid).textContent()) ?? '').replace(/\s+/g, ' ').trim() : null);

describe('retention panel against the service', () => {
  const committedWhole = { pulls_commit_mode: 'keep_whole', pulls_committed_at: new Date(NOW - 3_600_000).toISOString(), pulls_windowed: true };
  it.each([
    {
      name: 'nothing over the limit, no trim',
      opts: { videos: [pov('a1', 'A'), pov('b1', 'B')] },
      count: '2 POVs stored', over: null, trim: null, line: null, previewRead: false
    },
    {
      name: 'two per pull with one POV uploaded since',
      opts: { session: { pov_retention: 'keep_2' } },
      count: '7 POVs stored', over: '1 POV uploaded since is over this limit. Thin now', trim: null, line: null, previewRead: false
    },
    {
      name: 'one per pull, over in a pull and among unassigned POVs',
      opts: { session: { pov_retention: 'primary_only' } },
      count: '7 POVs stored', over: '3 POVs uploaded since are over this limit. Thin now', trim: null, line: null, previewRead: false
    },
    {
      name: 'cut commit: no trim card, no preview',
      opts: { keepWhole: true, session: { pulls_commit_mode: 'cut', pulls_committed_at: SESSION.created_at, pulls_windowed: true } },
      count: '7 POVs stored', over: null, trim: null, line: null, previewRead: false
    },
    {
      name: 'uncommitted in a group that cuts: no trim card',
      opts: { keepWhole: false, session: { pulls_windowed: true } },
      count: '7 POVs stored', over: null, trim: null, line: null, previewRead: false
    },
    {
      name: 'kept whole, trimmable',
      opts: { session: committedWhole },
      trim: /^Trim to pulls Its recordings were kept whole when it was committed\./,
      line: 'Keeps 30m 0s of the 2h 0m 0s recorded and frees about 2.5 GB.', button: 'Trim to pulls', previewRead: true
    },
    {
      name: 'uncommitted in a group that keeps recordings whole',
      opts: { keepWhole: true, session: { pulls_windowed: true } },
      trim: /^Trim to pulls Nobody has committed its pulls, and this group keeps recordings whole/, button: 'Trim to pulls', previewRead: true
    },
    {
      name: 'cut failed',
      opts: { session: { ...committedWhole, cut_state: 'failed' }, preview: preview({ state: { cut_state: 'failed', cut_error: 'disk full', cut_retry_at: null } }) },
      trim: /Cutting its recordings to its pulls did not finish/, failed: 'The cut failed: disk full. Nothing was lost. It stopped retrying.', button: 'Retry the cut', previewRead: true
    },
    {
      name: 'cutting',
      opts: { session: { cut_state: 'cutting' }, preview: preview({ state: { cut_state: 'cutting', progress: { recordings_left: 2 } } }) },
      trim: /are being cut to its pulls in the background/, status: 'Cutting — 2 recordings left', previewRead: true
    },
    {
      name: 'storage on this machine',
      opts: { session: committedWhole, preview: preview({ cut_available: false, cut_unavailable_reason: 'local' }) },
      unavailable: 'Recordings on this machine are not cut.', previewRead: true
    },
    {
      name: 'blocked by an open pull',
      opts: { session: committedWhole, preview: preview({ blocked: [{ reason: 'open_pull', cut_only: true }] }) },
      unavailable: 'A pull is still running; end it before cutting.', previewRead: true
    },
    {
      name: 'preview read fails',
      opts: { session: committedWhole, preview: { status: 503, json: { error: 'down', message: 'Cutter offline', status: 503 } } },
      previewError: 'Could not read what trimming would keep: Cutter offline', previewRead: true
    }
  ])('$name', async (row) => {
    serve(row.opts as never);
    const page = await open();
    if (row.count !== undefined) await page.getByTestId('pov-count').waitFor();
    if (row.count !== undefined) expect(await text(page, 'pov-count')).toBe(row.count);
    if (row.over !== undefined) expect(await text(page, 'over-limit')).toBe(row.over);
    if (row.trim === null) expect(await page.getByTestId('trim').count()).toBe(0);
    if (row.trim) expect(await text(page, 'trim')).toMatch(row.trim);
    const trim = page.getByTestId('trim');
    if (row.line) await trim.getByText(row.line).waitFor();
    if (row.button) await trim.getByRole('button', { name: row.button, exact: true }).waitFor();
    if (row.failed) await trim.getByTestId('cut-failed').getByText(row.failed).waitFor();
    if (row.status) await trim.getByRole('status').getByText(row.status).waitFor();
    if (row.unavailable) {
      await trim.getByTestId('trim-unavailable').getByText(row.unavailable).waitFor();
      expect(await trim.getByRole('button').count()).toBe(0);
    }
    if (row.previewError) {
      await trim.getByTestId('trim-preview-error').getByText(row.previewError).waitFor();
      expect(await trim.getByRole('button').count()).toBe(0);
    }
    // The table's states that read no preview must not have asked for one by the time the POV list is in.
    // The preview is read beside the POV list, not before it, so a state that reads one may still be asking.
    await page.getByTestId('pov-count').waitFor();
    await expect.poll(() => svc.count('GET', '/api/sessions/s1/pulls/commit'), { timeout: 10_000 }).toBe(row.previewRead ? 1 : 0);
    if (row.name === 'kept whole, trimmable') {
      await page.locator('#retention').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ARTIFACTS, 'session-settings-retention.png') });
    }
    await page.close();
  });

  it('thins the POVs uploaded since on confirmation, and reads the POV list again before the question closes', async () => {
    const state = serve({ session: { pov_retention: 'keep_2' } });
    const page = await open();
    await page.getByTestId('over-limit').getByRole('button', { name: 'Thin now' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 1 POV now?' });
    await dialog.waitFor();
    expect((await dialog.textContent())?.replace(/\s+/g, ' ')).toContain(
      'Keeping two per pull deletes 1 POV from 1 pull of this raid night right away — the files are removed from storage for everyone in Kanso.'
    );
    const readsBefore = svc.count('GET', '/api/sessions/s1/videos');
    // The service drops the extra POV; the panel must show the new count once the question closes.
    state.videos = VIDEOS.filter((v) => v.id !== 'a3');
    await dialog.getByRole('button', { name: 'Delete 1 POV', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json)).toEqual([{ pov_retention: 'keep_2' }]);
    expect(svc.count('GET', '/api/sessions/s1/videos')).toBe(readsBefore + 1);
    expect(await text(page, 'pov-count')).toBe('6 POVs stored');
    expect(await page.getByTestId('over-limit').count()).toBe(0);

    // Back to every POV is saved at once, with no question.
    await page.locator('label[data-option="all"]').click();
    await expect.poll(() => svc.requests.filter((r) => r.method === 'PATCH').length).toBe(2);
    expect(svc.requests.filter((r) => r.method === 'PATCH')[1].json).toEqual({ pov_retention: 'all' });
    await page.locator('label[data-option="all"].is-current').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);

    // Without a change that deletes something the radio does not move on its own.
    await page.locator('label[data-option="primary_only"]').click();
    await page.getByRole('dialog', { name: /^Delete 2 POVs now\?$/ }).getByRole('button', { name: 'Cancel' }).click();
    expect(await page.locator('input[value="all"]').isChecked()).toBe(true);
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toHaveLength(2);
    await page.close();
  });

  it('trims a kept-whole night after its confirmation and shows a failed favourite change in the alert line', async () => {
    serve({ session: { pulls_commit_mode: 'keep_whole', pulls_committed_at: SESSION.created_at, pulls_windowed: true } });
    svc.route('POST', '/api/sessions/s1/pulls/commit', () => preview({ blocked: [{ reason: 'no_pulls' }] }));
    const page = await open();
    const trim = page.getByTestId('trim');
    await trim.getByRole('button', { name: 'Trim to pulls', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete about 2.5 GB of footage?' });
    await dialog.getByRole('button', { name: 'Trim to pulls', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(svc.requests.filter((r) => r.method === 'POST' && r.pathname === '/api/sessions/s1/pulls/commit').map((r) => r.json)).toEqual([{ keep_whole: false }]);
    // The commit's reply replaces the preview.
    await trim.getByTestId('trim-unavailable').getByText('There are no pulls to commit.').waitFor();

    svc.route('PATCH', '/api/sessions/s1', () => ({ status: 403, json: { error: 'forbidden', message: 'Only managers may do that', status: 403 } }));
    const favourite = page.getByRole('switch', { name: 'Favorite this raid night' });
    await favourite.click();
    await page.getByTestId('retention-panel').getByRole('alert').getByText('Only managers may do that').waitFor();
    expect(await favourite.getAttribute('aria-checked')).toBe('false');
    await page.close();
  });
});

describe('settings screen against the service', () => {
  it('lists the roster chips owner first with roles, and the foot counts pending invites', async () => {
    serve();
    const page = await open();
    const chips = page.getByTestId('roster-chip');
    await chips.first().waitFor();
    const rows = await chips.evaluateAll((els) =>
      els.map((el) => [el.querySelector('.name')?.textContent, el.querySelector('.tag')?.textContent, el.querySelector('.avatar')?.textContent, el.classList.contains('is-owner')])
    );
    expect(rows).toEqual([
      ['Bo Kai', 'You', 'BK', true],
      ['Amy', 'Manager', 'A', false],
      ['cy', 'Manager', 'C', false],
      ['Zed', 'Member', 'Z', false]
    ]);
    expect(await text(page, 'roster-chips-foot')).toBe('4 members · 1 pending invite. Inviting, role changes and removals all live in the roster.');
    await page.locator('#roster').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'session-settings-roster.png') });
    await page.close();
  });

  it('finishing drops an unsaved edit and sends only the end; re-opening sends null', async () => {
    serve();
    const page = await open();
    await page.getByLabel('Description', { exact: true }).fill('Half typed');
    await page.getByTestId('save-bar').waitFor();
    await page.getByRole('button', { name: 'Mark raid night finished' }).click();
    await page.getByRole('button', { name: 'Re-open' }).waitFor();
    expect(await text(page, 'state-line')).toMatch(/^Finished · /);
    expect(await page.getByTestId('save-bar').count()).toBe(0);
    expect(await page.getByLabel('Description', { exact: true }).inputValue()).toBe('Door two');
    await page.getByRole('button', { name: 'Re-open' }).click();
    await page.getByRole('button', { name: 'Mark raid night finished' }).waitFor();
    const patches = svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json as Record<string, unknown>);
    expect(patches.map((b) => Object.keys(b))).toEqual([['ended_at'], ['ended_at']]);
    expect(patches[0].ended_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(patches[1].ended_at).toBeNull();
    await page.close();
  });

  it('switching Public changes only the form until saved, and the started source stays the saved one', async () => {
    serve();
    const page = await open();
    await page.getByRole('switch', { name: 'Public raid night' }).click();
    expect(await text(page, 'visibility-body')).toBe(
      'Anyone with the link can view the pulls, POVs and notes; nobody outside Kanso can comment. (No shareable link yet — share_token isn’t wired server-side.)'
    );
    await page.getByLabel('Started', { exact: true }).fill('2026-03-07T19:45');
    expect(await text(page, 'unsaved-fields')).toBe('started_at, is_public');
    expect(await text(page, 'started-source')).toBe('auto · from recordings');
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toHaveLength(0);
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.getByTestId('save-bar').waitFor({ state: 'detached' });
    const [body] = svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json);
    expect(body).toEqual({ started_at: new Date(2026, 2, 7, 19, 45).toISOString(), is_public: true });
    await page.close();
  });

  it('keeps the session view-only with the error when the group cannot be read, and offers no retry', async () => {
    serve();
    svc.route('GET', '/api/groups/g9', () => ({ status: 500, json: { error: 'boom', message: 'Group store down', status: 500 } }));
    const page = await open();
    await page.getByTestId('settings-error').getByText('Group store down').waitFor();
    expect(await page.getByTestId('roster-chip').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Retry' }).count()).toBe(0);
    expect(await page.locator('input, textarea').count()).toBe(0);
    expect(svc.count('GET', '/api/sessions/s1/videos')).toBe(0);
    await page.close();
  });

  it('gives a viewer without rights the view-only page, with no POV list read and no save bar', async () => {
    serve({ rights: { can_manage_sessions: false }, session: { scheduled_for: new Date(NOW + 86_400_000).toISOString(), started_at: null } });
    const page = await open();
    expect(await text(page, 'role-badge')).toBe('Member · view only');
    expect(await page.getByRole('navigation', { name: 'Sections' }).getByRole('button').allTextContents()).toEqual(['Details', 'Schedule', 'Retention', 'Roster']);
    expect(await text(page, 'view-only-notice')).toBe('View only Only Kanso\'s owner and managers can change this raid night. Open the roster to see who holds the roles.');
    expect(await text(page, 'state-value')).toBe('In progress · not yet finished');
    await page.getByRole('link', { name: 'View the roster →' }).waitFor();
    expect(await page.locator('input, textarea').count()).toBe(0);
    expect(await page.getByTestId('save-bar').count()).toBe(0);
    await page.screenshot({ path: join(ARTIFACTS, 'session-settings-view-only.png') });
    expect(svc.count('GET', '/api/sessions/s1/videos')).toBe(0);
    await page.close();
  });
});
