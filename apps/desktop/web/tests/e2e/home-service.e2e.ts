import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test' };
const RIGHTS = { can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true };
const GROUP = { id: 'g9', name: 'Kanso', game_key: 'generic', game: null, role: 'member', member_count: 8, entitlements: RIGHTS };
const OTHER = { id: 'g2', name: 'Old crew', game_key: 'generic', game: null, role: 'member', member_count: 3, entitlements: RIGHTS };
const NIGHT = { id: 's1', group_id: 'g9', title: 'Prog night', created_at: new Date().toISOString(), started_at: new Date().toISOString() };
const INVITE = { id: 'inv1', group_name: 'Kanso', game_key: 'generic', role: 'manager', inviter_username: 'lead', created_at: new Date().toISOString() };

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups/games', () => []);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/:gid/presence', () => ({ recording: [], heartbeat_seconds: 30 }));
});
afterEach(async () => {
  await svc?.close();
});

async function openHome(path = '/'): Promise<Page> {
  const page = await openSignedIn(browser, app.origin, svc.url, path);
  await page.getByTestId('group-dashboard').waitFor();
  return page;
}

describe('home against the service', () => {
  it('without a group: the join panel lists the invitation; accepting lands on the new group even over a stored one', async () => {
    let joined = false;
    svc.route('GET', '/api/groups', () => (joined ? [OTHER, GROUP] : []));
    svc.route('GET', '/api/groups/invites/mine', () => [INVITE]);
    svc.route('POST', '/api/groups/invites/:id/accept', () => {
      joined = true;
      return GROUP;
    });
    svc.route('GET', '/api/groups/g9/sessions', () => [NIGHT]);
    svc.route('GET', '/api/groups/g9/presence', () => ({ recording: [{ session_id: 's1', username: 'kai', character_name: 'Kai Mora' }] }));
    const page = await openHome();
    await page.evaluate(() => localStorage.setItem('lorvek:active-group', 'g2'));

    await page.getByTestId('first-run').waitFor();
    expect(await page.getByTestId('dashboard-title').textContent()).toBe('Sessions');
    await page.getByTestId('first-run-join').getByRole('button', { name: 'Join with a code or link' }).waitFor();
    const panel = page.getByTestId('incoming-invites');
    await panel.getByText('1 waiting').waitFor();
    expect(await panel.getByTestId('incoming-invite').textContent()).toContain('from lead');
    expect(await panel.textContent()).toContain('GENE');

    await panel.getByRole('button', { name: 'Accept' }).click();
    await page.waitForURL((u) => u.pathname === '/' && u.searchParams.get('group') === 'g9');
    await page.getByTestId('session-list').waitFor();
    expect(await page.getByTestId('dashboard-title').textContent()).toBe('Kanso');
    expect(svc.requests.find((r) => r.method === 'POST')?.json).toEqual({});
    // Presence of the watched group shows on the row and in the summary.
    await page.getByText('REC 1').waitFor();
    expect(await page.getByText('REC 1').getAttribute('title')).toBe('Kai Mora');
    expect(await page.getByTestId('session-summary').textContent()).toBe('1 session · 1 in progress · 1 recording now');
    expect(await page.evaluate(() => localStorage.getItem('lorvek:active-group'))).toBe('g9');
    await page.close();
  });

  it('a failed load shows the error block and Retry brings the list; a failed delete keeps the night and the sheet', async () => {
    let sessionsOk = false;
    svc.route('GET', '/api/groups', () => [GROUP]);
    svc.route('GET', '/api/groups/g9/sessions', () =>
      sessionsOk ? [NIGHT] : { status: 503, json: { error: 'busy', message: 'Service is busy', status: 503 } }
    );
    svc.route('DELETE', '/api/sessions/s1', () => ({ status: 403, json: { error: 'forbidden', message: 'Not yours to delete', status: 403 } }));
    const page = await openHome();
    await page.getByText('Couldn’t load your sessions').waitFor();
    expect(await page.getByText('Service is busy').count()).toBe(1);
    sessionsOk = true;
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByTestId('session-list').waitFor();

    await page.getByRole('button', { name: 'Delete session', exact: true }).click();
    const sheet = page.getByRole('dialog', { name: 'Delete session' });
    await sheet.getByRole('button', { name: 'Delete session' }).click();
    await page.getByText('Not yours to delete').waitFor();
    expect(await sheet.count()).toBe(1);
    expect(await sheet.getByRole('button', { name: 'Delete session' }).isDisabled()).toBe(false);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByTestId('session-title').getByText('Prog night').waitFor();
    await page.close();
  });
});
