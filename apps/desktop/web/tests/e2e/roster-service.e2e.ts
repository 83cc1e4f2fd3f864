import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The roster page against a fake web service.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');

const NOW = Date.now();
const daysAgo = (n: number) => new Date(NOW - n * 86_400_000).toISOString();
const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test', timezone: null };
const RIGHTS = { can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true };
const GAME = { key: 'ffxiv', display_name: 'Game', group_label: 'Static', capabilities: { has_content_catalog: true } };
const group = (id: string, name: string, over: Record<string, unknown> = {}) => ({
  id, name, game_key: 'ffxiv', game: GAME, role: 'owner', owner_id: 'u1', member_count: 3, entitlements: RIGHTS,
  storage_used_bytes: 0, storage_limit_bytes: 100_000_000_000, auto_delete_after_days: null, keep_whole_recordings: false,
  active_tier_key: 't1', active_encounter_key: 'e1', ...over
});
const MEMBERS = [
  { user_id: 'u1', username: 'kaimora', character_name: 'Kai Mora', role: 'owner', joined_at: daysAgo(400), timezone: null },
  { user_id: 'u2', username: 'bea', character_name: 'Bea', role: 'manager', joined_at: '2026-02-10T12:00:00.000Z', timezone: 'Europe/Lisbon' },
  { user_id: 'u3', username: 'cid', character_name: null, role: 'member', joined_at: daysAgo(3), timezone: null }
];
const ENCOUNTERS = [
  { key: 'e1', short_name: 'M1', display_name: 'First Fight', tier_key: 't1', tier_display_name: 'Tier One', tier_sort_order: 1 },
  { key: 'e2', short_name: 'M2', display_name: 'Second Fight', tier_key: 't1', tier_display_name: 'Tier One', tier_sort_order: 1 }
];
const PROGRESS = [
  { encounter_key: 'e1', encounter_short_name: 'M1', tier_key: 't1', tier_display_name: 'Tier One', total_pulls: 12, total_clears: 0, best_boss_hp_pct: 37.4 }
];
const CODE = { id: 'c1', code: 'abcd1234', role: 'member', uses: 2, max_uses: null, expires_at: null, revoked_at: null, created_at: daysAgo(1) };

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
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
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/:gid/presence', () => ({ recording: [], heartbeat_seconds: 30 }));
  svc.route('GET', '/api/groups/invites/mine', () => []);
  svc.route('GET', '/api/library/videos', () => []);
  svc.route('GET', '/api/groups/:gid/storage', () => ({ scheduled: [], zone: 'ok', hard_over_since: null }));
  svc.route('GET', '/api/encounters', () => ENCOUNTERS);
  svc.route('GET', '/api/groups/:gid/summary', () => ({ progress: PROGRESS, active_encounter: null, last_session: null, next_session: null }));
  svc.route('GET', '/api/groups/:gid/sessions', () => []);
});
afterEach(async () => {
  await svc?.close();
});

/** One group "g9" on the service, with the given join codes; its detail follows `state`. */
function serveGroup(over: Record<string, unknown> = {}, codes: unknown[] = [CODE]) {
  const state = { group: group('g9', 'Kanso', over), members: MEMBERS, invites: [] as unknown[] };
  svc.route('GET', '/api/groups', () => [state.group]);
  svc.route('GET', '/api/groups/g9', () => state);
  svc.route('GET', '/api/groups/g9/join-codes', () => codes);
  svc.route('PATCH', '/api/groups/g9', (req) => {
    state.group = { ...state.group, ...(req.json as object) };
    return state.group;
  });
  return state;
}

function openRoster(id = 'g9'): Promise<Page> {
  return openSignedIn(browser, app.origin, svc.url, `/static/${id}`);
}

/** A client-side move to another address, as a link inside the app makes it. */
async function follow(page: Page, path: string): Promise<void> {
  await page.evaluate((href) => {
    const a = document.createElement('a');
    a.href = href;
    document.body.append(a);
    a.click();
    a.remove();
  }, path);
}

const toast = (page: Page, text: string) => page.getByTestId('toast-stack').getByText(text, { exact: true });

describe('roster page against the service', () => {
  it('shows the error view when the summary fails, and Retry loads the page', async () => {
    serveGroup();
    let fail = true;
    svc.route('GET', '/api/groups/g9/summary', () =>
      fail ? { status: 500, json: { error: 'boom', message: 'Summary exploded', status: 500 } } : { progress: PROGRESS }
    );
    const page = await openRoster();
    await page.getByText('Couldn’t load this group').waitFor();
    await page.getByText('Summary exploded').waitFor();
    expect(await page.getByTestId('roster-card').count()).toBe(0);
    fail = false;
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByTestId('roster-card').waitFor();
    await page.close();
  });

  it('shows the roster, the tier card’s figure and the chips’ controls', async () => {
    serveGroup();
    svc.route('PATCH', '/api/users/me', (req) => ({ ...USER, ...(req.json as object) }));
    const page = await openRoster();
    await page.getByTestId('roster-card').waitFor();
    expect(await page.getByTestId('member-name').allTextContents()).toEqual(['Kai Mora', 'Bea', 'cid']);
    expect(await page.getByTestId('roster-count').textContent()).toBe('3 members · 2 managers');
    const cells = page.getByTestId('progress-cell');
    expect(await cells.first().getByTestId('progress-percent').textContent()).toBe('63%');
    expect(await cells.first().getAttribute('data-status')).toBe('prog');
    expect(await cells.nth(1).getAttribute('data-status')).toBe('locked');
    expect(await page.getByTestId('fight-meta').allTextContents()).toEqual(['12 pulls saved', 'No pulls saved']);
    // Only the own chip sets a zone; another member's zone is text.
    expect(await page.getByTestId('zone-button').count()).toBe(1);
    await page.locator('[data-user="u2"]').getByText('Europe/Lisbon').waitFor();
    // The owner's and one's own chip have no role controls.
    expect(await page.locator('[data-user="u1"]').getByRole('button', { name: /^Remove / }).count()).toBe(0);
    expect(await page.locator('[data-user="u3"]').getByRole('button', { name: 'Remove cid' }).count()).toBe(1);
    await page.screenshot({ path: join(ARTIFACTS, 'roster-service.png') });

    // Setting one's zone from the list sends it to the account.
    await page.getByTestId('zone-button').click();
    await page.getByTestId('zone-form').getByRole('combobox').selectOption('America/New_York');
    await page.getByTestId('zone-form').getByRole('button', { name: 'Save' }).click();
    await page.getByTestId('zone-button').getByText('America/New_York').waitFor();
    expect(svc.requests.find((r) => r.method === 'PATCH' && r.pathname === '/api/users/me')?.json).toEqual({ timezone: 'America/New_York' });

    // Removing asks first.
    await page.locator('[data-user="u3"]').getByRole('button', { name: 'Remove cid' }).click();
    await page.getByRole('dialog', { name: 'Remove cid?' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'roster-remove-dialog.png') });
    await page.getByRole('dialog', { name: 'Remove cid?' }).getByRole('button', { name: 'Cancel' }).click();
    expect(svc.count('DELETE', '/api/groups/g9/members/u3')).toBe(0);
    await page.close();
  });

  it('a caller’s chip arms before taking the role, and the name form keeps a refused name for another try', async () => {
    const state = serveGroup();
    state.members = [...MEMBERS.slice(0, 2), { ...MEMBERS[2], role: 'caller' }];
    svc.route('PATCH', '/api/groups/g9/members/:uid', () => ({
      status: 409,
      json: { error: 'conflict', message: 'That in-game name is already in use in this group', status: 409 }
    }));
    const page = await openRoster();
    const chip = page.locator('[data-user="u3"]');
    await chip.getByRole('button', { name: 'Take caller away from cid' }).click();
    await chip.getByRole('button', { name: 'Confirm: cid is no longer the caller' }).getByText('Not caller?').waitFor();
    expect(await chip.getByRole('button', { name: /manager/ }).count()).toBe(0);
    expect(await chip.getByRole('button', { name: 'Remove cid' }).count()).toBe(0);
    await chip.getByRole('button', { name: 'Cancel' }).click();
    await chip.getByRole('button', { name: 'Make cid a manager' }).waitFor();
    await chip.getByRole('button', { name: 'Remove cid' }).waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toEqual([]);

    // As owner the viewer may name anyone; the same name again sends nothing.
    const bea = page.locator('[data-user="u2"]');
    await bea.getByRole('button', { name: 'Set Bea\'s in-game name' }).click();
    const field = bea.getByRole('textbox');
    await field.fill(' Bea ');
    await field.press('Enter');
    await bea.getByTestId('member-name').waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toEqual([]);
    await bea.getByRole('button', { name: 'Set Bea\'s in-game name' }).click();
    await field.fill('Kai Mora');
    await field.press('Enter');
    await bea.getByText('That in-game name is already in use in this group').waitFor();
    expect(await field.inputValue()).toBe('Kai Mora');
    expect(svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json)).toEqual([{ character_name: 'Kai Mora' }]);
    await page.close();
  });

  it('a plain member sees no way to invite, no join link, no retention cards and invites without actions', async () => {
    const state = serveGroup({ role: 'member', owner_id: 'u2', entitlements: { ...RIGHTS, can_manage_members: false, can_manage_sessions: false } });
    state.invites = [{ id: 'i1', invitee_email: 'x@y.test', role: 'member', created_at: daysAgo(2) }];
    const page = await openRoster();
    const add = page.getByRole('button', { name: '+ Add member' });
    await add.waitFor();
    expect(await add.isDisabled()).toBe(true);
    expect(await add.getAttribute('title')).toBe('Only owners and managers can invite');
    await page.getByTestId('pending-invite').getByText('x@y.test').waitFor();
    expect(await page.getByTestId('pending-invite').getByRole('button').count()).toBe(0);
    for (const id of ['join-link-card', 'auto-delete-card', 'keep-whole-card', 'danger-zone']) {
      expect(await page.getByTestId(id).count()).toBe(0);
    }
    expect(await page.getByRole('button', { name: /^Rename / }).count()).toBe(0);
    expect(await page.getByTestId('progress-cell').first().isDisabled()).toBe(true);
    // A refused leave keeps the dialog open with the service's word.
    svc.route('DELETE', '/api/groups/g9/members/me', () => ({ status: 409, json: { error: 'conflict', message: 'Hand your calls over first', status: 409 } }));
    await page.getByTestId('roster-foot').getByRole('button', { name: 'Leave group' }).click();
    const dialog = page.getByRole('dialog', { name: 'Leave Kanso?' });
    await dialog.getByRole('button', { name: 'Leave group' }).click();
    await dialog.getByText('Hand your calls over first').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'roster-leave-dialog.png') });
    expect(page.url()).toBe(app.origin + '/static/g9');
    await page.close();
  });

  it('a recent upload opens its session at its POV and pull', async () => {
    serveGroup();
    svc.route('GET', '/api/library/videos', (req) => {
      expect(req.query.get('group_id')).toBe('g9');
      expect(req.query.get('limit')).toBe('6');
      return [
        { id: 'v 1', group_id: 'g9', session_id: 's1', fight_id: 'f1', encounter_key: ' m1s ', state: 'ready', created_at: daysAgo(1), player_name: 'Bea', file_size_bytes: 1_000_000_000 },
        { id: 'v2', group_id: 'g9', session_id: 's1', fight_id: null, encounter_key: null, state: 'uploading', created_at: daysAgo(2), player_name: 'cid', file_size_bytes: null }
      ];
    });
    const page = await openRoster();
    const card = page.getByTestId('recent-uploads');
    await card.getByText('m1s', { exact: true }).waitFor();
    expect(await card.getByRole('button').allTextContents()).toEqual([
      expect.stringMatching(/m1s.*ready · 1 day ago.*Bea.*1\.0 GB/),
      expect.stringMatching(/Segment.*uploading · 2 days ago.*cid.*—/)
    ]);
    await card.getByRole('button').first().click();
    await page.waitForURL((u) => u.pathname === '/static/g9/session/s1' && u.search === '?pov=v%201&pull=f1');
    await page.close();
  });

  it('accepting an invitation for you reloads the page; a refused decline keeps it with a toast', async () => {
    serveGroup();
    let mine = [
      { id: 'in1', group_name: 'Other', game_key: 'ffxiv', role: 'member', inviter_username: 'lead', created_at: daysAgo(1) },
      { id: 'in2', group_name: 'Third', game_key: 'cs2', role: 'caller', inviter_username: 'boss', created_at: daysAgo(1) }
    ];
    svc.route('GET', '/api/groups/invites/mine', () => mine);
    svc.route('POST', '/api/groups/invites/in1/accept', () => {
      mine = mine.filter((i) => i.id !== 'in1');
      return {};
    });
    svc.route('POST', '/api/groups/invites/in2/decline', () => ({ status: 410, json: { error: 'gone', message: 'That invite expired', status: 410 } }));
    const page = await openRoster();
    const panel = page.getByTestId('incoming-invites');
    await panel.getByText('2 waiting').waitFor();
    const loads = svc.count('GET', '/api/groups/g9');
    await panel.getByTestId('incoming-invite').filter({ hasText: 'Other' }).getByRole('button', { name: 'Accept' }).click();
    await panel.getByText('1 waiting').waitFor();
    for (let i = 0; i < 100 && svc.count('GET', '/api/groups/g9') === loads; i++) await new Promise((r) => setTimeout(r, 50));
    expect(svc.count('GET', '/api/groups/g9')).toBe(loads + 1);
    expect(svc.requests.find((r) => r.pathname === '/api/groups/invites/in1/accept')?.json).toEqual({});
    await panel.getByRole('button', { name: 'Decline' }).click();
    await toast(page, 'That invite expired').waitFor();
    expect(await panel.getByTestId('incoming-invite').count()).toBe(1);
    await page.close();
  });

  it('a second tier is picked on the page alone, and pinning a fight refreshes summary and detail', async () => {
    serveGroup();
    svc.route('GET', '/api/encounters', () => [
      ...ENCOUNTERS,
      { key: 'u1', short_name: 'U1', display_name: 'Ultimate', tier_key: 't2', tier_display_name: 'Ultimates', tier_sort_order: 0 }
    ]);
    const page = await openRoster();
    const cells = page.getByTestId('progress-cell');
    await cells.first().waitFor();
    expect(await cells.evaluateAll((els) => els.map((e) => e.getAttribute('data-key')))).toEqual(['e1', 'e2']);
    const picker = page.locator('.tier-pick select');
    expect(await picker.locator('option').allTextContents()).toEqual(['Ultimates', 'Tier One']);
    await picker.selectOption('t2');
    await page.locator('[data-key="u1"]').waitFor();
    expect(await page.getByTestId('fight-card').count()).toBe(1);
    expect(await page.getByText('· 1', { exact: true }).count()).toBe(1);
    await picker.selectOption('t1');
    const before = svc.count('GET', '/api/groups/g9/summary');
    await page.locator('[data-key="e2"]').click();
    await page.getByTestId('toast-stack').getByText('Active fight updated').waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json)).toEqual([{ active_encounter_key: 'e2' }]);
    expect(svc.count('GET', '/api/groups/g9/summary')).toBe(before + 1);
    await page.locator('[data-key="e2"].active').waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH' || r.method === 'POST').length).toBe(1);
    await page.close();
  });

  it('rotates with 7 days and 20 uses, and revoking leaves "Mint a link"; a second mint waits for the first', async () => {
    serveGroup();
    // Each mint waits until the test lets it answer, so "in flight" is a state the test holds.
    let release: () => void = () => undefined;
    svc.route('POST', '/api/groups/g9/join-codes', async (req) => {
      await new Promise<void>((r) => (release = r));
      return {
      json: { ...CODE, id: `c${svc.count('POST', '/api/groups/g9/join-codes') + 1}`, code: 'wxyz9876', uses: 0, created_at: new Date().toISOString(), ...(req.json as object) }
      };
    });
    const posted = (n: number) => svc.requests.filter((r) => r.method === 'POST' && r.pathname === '/api/groups/g9/join-codes').length === n;
    const until = async (cond: () => boolean) => {
      for (let i = 0; i < 100 && !cond(); i++) await new Promise((r) => setTimeout(r, 50));
      expect(cond()).toBe(true);
    };
    svc.route('DELETE', '/api/groups/g9/join-codes/:cid', () => ({ status: 204 }));
    const page = await openRoster();
    const card = page.getByTestId('join-link-card');
    await card.getByText('lorvek.app/invite/abcd-1234').waitFor();
    await card.getByRole('button', { name: 'Rotate', exact: true }).click();
    const panel = card.getByTestId('rotate-panel');
    const fields = panel.getByRole('textbox');
    await fields.nth(0).fill('0');
    await panel.getByText('At least 1 day').waitFor();
    expect(await panel.getByRole('button', { name: 'Rotate the link' }).isDisabled()).toBe(true);
    await fields.nth(0).fill('7');
    await fields.nth(1).fill('20');
    await page.screenshot({ path: join(ARTIFACTS, 'roster-rotate-panel.png') });
    await panel.getByRole('button', { name: 'Rotate the link' }).click();
    // While the mint is out, nothing can start another.
    await until(() => posted(1));
    expect(await card.getByRole('button', { name: 'Rotate', exact: true }).isDisabled()).toBe(true);
    release();
    await card.getByText('lorvek.app/invite/wxyz-9876').waitFor();
    expect(svc.requests.filter((r) => r.method === 'POST' && r.pathname === '/api/groups/g9/join-codes').map((r) => r.json)).toEqual([
      { expires_in_days: 7, max_uses: 20 }
    ]);

    await card.getByRole('button', { name: 'Revoke', exact: true }).click();
    await card.getByRole('button', { name: 'Revoke it' }).click();
    await card.getByText('No link is live for this group.', { exact: false }).waitFor();
    expect(svc.count('DELETE', '/api/groups/g9/join-codes/c2')).toBe(1);

    // Mint from the empty card: the button stays off until the reply is in.
    await card.getByRole('button', { name: 'Mint a link' }).click();
    await card.getByTestId('mint-panel').getByRole('button', { name: 'Mint the link' }).click();
    await until(() => posted(2));
    expect(await card.getByRole('button', { name: 'Mint a link' }).isDisabled()).toBe(true);
    release();
    await card.getByText('lorvek.app/invite/wxyz-9876').waitFor();
    expect(svc.count('POST', '/api/groups/g9/join-codes')).toBe(2);
    await page.close();
  });

  it('add-member: "Already in" for a member, only a 404 is "No account", a 500 shows its own message, focus stays inside', async () => {
    serveGroup();
    svc.route('GET', '/api/users/lookup', (req) => {
      const name = req.query.get('username');
      if (name === 'bea') return { id: 'u2', username: 'bea', avatar_url: null };
      if (name === 'dana') return { id: 'u7', username: 'dana', avatar_url: null };
      if (name === 'flaky') return { status: 500, json: { error: 'internal', message: 'Lookup service is down', status: 500 } };
      return { status: 404, json: { error: 'not_found', message: 'No such user', status: 404 } };
    });
    svc.route('POST', '/api/groups/g9/invites', (req) => ({ id: 'i1', invitee_user_id: 'u7', invitee_username: 'dana', role: (req.json as { role: string }).role, created_at: new Date().toISOString() }));
    const page = await openRoster();
    await page.getByRole('button', { name: '+ Add member' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a member' });
    const field = dialog.getByPlaceholder('their exact username');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);

    await field.fill('bea');
    await field.press('Enter');
    await dialog.getByTestId('lookup-badge').getByText('Already in').waitFor();
    await dialog.getByText('Member since February').waitFor();
    expect(await dialog.locator('footer').getByRole('button').allTextContents()).toEqual(['Show in roster']);

    await field.fill('flaky');
    await field.press('Enter');
    await dialog.getByRole('alert').getByText('Lookup service is down', { exact: true }).waitFor();
    expect(await dialog.getByTestId('lookup-badge').textContent()).toMatch(/^\s*Enter to check\s*$/);
    expect(await dialog.getByText('No account').count()).toBe(0);
    expect(await dialog.getByRole('button', { name: /^Invite/ }).isDisabled()).toBe(true);

    await field.fill('ghost');
    await field.press('Enter');
    await dialog.getByTestId('lookup-badge').getByText('No account').waitFor();
    expect(await dialog.getByRole('alert').count()).toBe(0);
    await page.screenshot({ path: join(ARTIFACTS, 'add-member-not-found.png') });

    await field.fill('dana');
    await field.press('Enter');
    await dialog.getByTestId('lookup-badge').getByText('Matched').waitFor();
    await dialog.getByRole('radio', { name: /^manager/ }).click();
    await page.screenshot({ path: join(ARTIFACTS, 'add-member-username.png') });

    // Tab from the last control wraps to the first; Shift+Tab from the first to the last.
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('dialog'));
    const invite = dialog.getByRole('button', { name: 'Invite dana as manager' });
    await dialog.getByRole('button', { name: 'Cancel' }).focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close');
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Cancel');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      expect(await inside()).toBe(true);
    }

    // The e-mail tab locks the higher roles and puts the choice back to member.
    await dialog.getByRole('tab', { name: /By email/ }).click();
    expect(await dialog.getByRole('radio', { name: /^caller/ }).isDisabled()).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, 'add-member-email.png') });
    await dialog.getByRole('tab', { name: /By username/ }).click();
    await dialog.getByRole('button', { name: 'Invite dana as member' }).click();
    await page.getByTestId('pending-invite').getByText('dana').waitFor();
    expect(await invite.count()).toBe(0);
    expect(svc.requests.find((r) => r.method === 'POST' && r.pathname === '/api/groups/g9/invites')?.json).toEqual({ username: 'dana', role: 'member' });
    await page.close();
  });

  it('the link tab mints a code, copies its link and closes; Esc closes the dialog', async () => {
    serveGroup({}, []);
    svc.route('POST', '/api/groups/g9/join-codes', () => ({ ...CODE, id: 'c5', code: 'new12345', created_at: new Date().toISOString() }));
    const page = await openRoster();
    await page.getByTestId('join-link-card').getByRole('button', { name: 'Mint a link' }).waitFor();
    await page.getByRole('button', { name: '+ Add member' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a member' });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '+ Add member' }).click();
    await dialog.getByRole('tab', { name: /Share a link/ }).click();
    await dialog.getByText('No link has been minted for this group yet.').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'add-member-link.png') });
    await dialog.getByRole('button', { name: 'Copy link & close' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(svc.requests.find((r) => r.method === 'POST' && r.pathname === '/api/groups/g9/join-codes')?.json).toEqual({});
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('https://lorvek.app/invite/new1-2345');
    await page.getByTestId('join-link-card').getByText('lorvek.app/invite/new1-2345').waitFor();
    await page.close();
  });

  it('a transfer whose refresh fails keeps the dialog open with the error, the returned group applied', async () => {
    const state = serveGroup();
    let refreshFails = false;
    svc.route('GET', '/api/groups/g9', () =>
      refreshFails ? { status: 502, json: { error: 'gateway', message: 'Refresh went wrong', status: 502 } } : state
    );
    svc.route('POST', '/api/groups/g9/ownership', () => {
      refreshFails = true;
      return { ...state.group, role: 'manager', owner_id: 'u2' };
    });
    const page = await openRoster();
    await page.getByTestId('roster-foot').getByRole('button', { name: 'Transfer ownership' }).click();
    const dialog = page.getByRole('dialog', { name: 'Transfer ownership of Kanso?' });
    await dialog.getByRole('combobox').selectOption('u2');
    await dialog.getByRole('textbox').fill('Kanso');
    await dialog.getByRole('button', { name: 'Transfer ownership' }).click();
    await dialog.getByRole('alert').getByText('Refresh went wrong', { exact: true }).waitFor();
    expect(await page.getByText('Bea now owns Kanso').count()).toBe(0);
    expect(await page.getByText('Refresh went wrong').count()).toBe(1);
    // The returned group is applied: Bea owns it, she is no longer a candidate, and the viewer may leave.
    await page.getByTestId('owner-label').getByText('Bea', { exact: true }).waitFor();
    expect(await dialog.getByRole('option').allTextContents()).toEqual(['Pick a member', 'Kai Mora · kaimora', 'cid']);
    expect(await dialog.getByRole('button', { name: 'Transfer ownership' }).isDisabled()).toBe(true);
    await page.getByTestId('roster-foot').getByRole('button', { name: 'Leave group' }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(svc.requests.filter((r) => r.method === 'POST' && r.pathname === '/api/groups/g9/ownership')).toHaveLength(1);
    await page.close();
  });
});

describe('auto-delete card', () => {
  it('90 → 365 days saves without asking', async () => {
    serveGroup({ auto_delete_after_days: 90 });
    svc.route('GET', '/api/groups/g9/sessions', () => [{ id: 's1', created_at: daysAgo(200), favorited_at: null }]);
    const page = await openRoster();
    const card = page.getByTestId('auto-delete-card');
    expect(await card.getByTestId('auto-delete-current').textContent()).toBe('After 90 days');
    expect(await card.getByRole('button', { name: 'Set auto-delete' }).isDisabled()).toBe(true);
    await card.getByRole('radio', { name: '365 days' }).click();
    await card.getByRole('button', { name: 'Set auto-delete' }).click();
    await toast(page, 'Auto-delete set to 365 days').waitFor();
    expect(await card.getByTestId('auto-delete-current').textContent()).toBe('After 365 days');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json)).toEqual([{ auto_delete_after_days: 365 }]);
    await page.close();
  });

  it('off → 30 days with two 45-day-old sessions asks to delete 2, and keep-whole turns on', async () => {
    serveGroup();
    svc.route('GET', '/api/groups/g9/sessions', () => [
      { id: 's1', created_at: daysAgo(45), favorited_at: null },
      { id: 's2', created_at: daysAgo(45), favorited_at: null },
      { id: 's3', created_at: daysAgo(45), favorited_at: daysAgo(40) }
    ]);
    const page = await openRoster();
    const card = page.getByTestId('auto-delete-card');
    await card.getByRole('radio', { name: '30 days' }).click();
    await card.getByText('2 sessions are already older than 30 days and would be deleted within the hour.').waitFor();
    await card.getByRole('button', { name: 'Set auto-delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 2 sessions within the hour?' });
    await dialog.waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'auto-delete-confirm.png') });
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toEqual([]);
    await dialog.getByRole('button', { name: 'Delete after 30 days' }).click();
    await toast(page, 'Auto-delete set to 30 days').waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH').map((r) => r.json)).toEqual([{ auto_delete_after_days: 30 }]);

    const keep = page.getByTestId('keep-whole-card');
    await keep.getByRole('switch', { name: 'Keep recordings whole' }).click();
    await toast(page, 'Recordings are kept whole').waitFor();
    expect(await keep.getByTestId('keep-whole-current').textContent()).toBe('On — recordings are kept whole');
    await page.close();
  });

  it('after moving from group A to group B, it judges B’s sessions only', async () => {
    const a = group('gA', 'Alpha');
    const b = group('gB', 'Bravo');
    svc.route('GET', '/api/groups', () => [a, b]);
    for (const g of [a, b]) {
      svc.route('GET', `/api/groups/${g.id}`, () => ({ group: g, members: MEMBERS, invites: [] }));
      svc.route('GET', `/api/groups/${g.id}/join-codes`, () => []);
    }
    svc.route('GET', '/api/groups/gA/sessions', () => [{ id: 'a1', created_at: daysAgo(2), favorited_at: null }]);
    svc.route('GET', '/api/groups/gB/sessions', () => [
      { id: 'b1', created_at: daysAgo(45), favorited_at: null },
      { id: 'b2', created_at: daysAgo(45), favorited_at: null }
    ]);
    svc.route('PATCH', '/api/groups/:gid', (req) => ({ ...(req.params.gid === 'gA' ? a : b), ...(req.json as object) }));
    const page = await openRoster('gA');
    const card = page.getByTestId('auto-delete-card');
    await card.getByRole('radio', { name: '30 days' }).click();
    await card.getByText('Nothing is older than 30 days yet.').waitFor();

    await follow(page, '/static/gB');
    await page.getByTestId('roster-title').getByText('Bravo').waitFor();
    await card.getByRole('radio', { name: '30 days' }).click();
    await card.getByText('2 sessions are already older than 30 days and would be deleted within the hour.').waitFor();
    await card.getByRole('button', { name: 'Set auto-delete' }).click();
    await page.getByRole('dialog', { name: 'Delete 2 sessions within the hour?' }).waitFor();
    expect(svc.requests.filter((r) => r.method === 'PATCH')).toEqual([]);
    await page.close();
  });
});

describe('a kit modal', () => {
  it('the disband dialog is a platform modal: Tab stays inside, the page behind is inert, Esc cancels unless busy', async () => {
    serveGroup();
    let answer: (reply: unknown) => void = () => {};
    svc.route('DELETE', '/api/groups/g9', () => new Promise((ok) => (answer = ok)));
    const page = await openRoster();
    const open = page.getByTestId('danger-zone').getByRole('button', { name: /^Disband this / });
    const dialog = page.getByRole('dialog', { name: 'Disband Kanso?' });
    await open.click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);

    await open.click();
    await dialog.waitFor();
    expect(await dialog.evaluate((d) => d.matches(':modal'))).toBe(true);
    // Tab never reaches a control behind the dialog: past the last one focus leaves the page (the
    // browser's own controls), and going round comes back to where it started.
    await dialog.getByRole('textbox').fill('Kanso');
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'none';
      return el.closest('dialog') ? (el.getAttribute('aria-label') ?? el.textContent?.trim() ?? el.tagName) : `behind: ${el.tagName}`;
    });
    const start = await focused();
    const seen: string[] = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused());
    }
    expect(seen.filter((t) => t.startsWith('behind'))).toEqual([]);
    expect(seen).toContain('Cancel');
    expect(seen).toContain(start);
    // The page behind takes neither focus nor the pointer.
    expect(await open.evaluate((b: HTMLElement) => (b.focus(), document.activeElement === b))).toBe(false);
    const box = (await open.boundingBox())!;
    expect(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('dialog') !== null, { x: box.x + box.width / 2, y: box.y + box.height / 2 })).toBe(true);

    // While the disband is on its way, Esc (even twice, with no click between) leaves the dialog up.
    await dialog.getByRole('button', { name: /^Disband / }).click();
    await dialog.getByRole('button', { name: 'Working…' }).waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    expect(await dialog.evaluate((d) => d.matches(':modal'))).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Working…' }).count()).toBe(1);
    expect(svc.count('DELETE', '/api/groups/g9')).toBe(1);
    answer({ status: 204 });
    await expect.poll(() => dialog.count()).toBe(0);
    await page.close();
  });
});
