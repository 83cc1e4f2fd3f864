import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge, type FakeBridgeOptions, type FakeCall } from '../harness/fake-bridge';
import { commandArgKinds } from '../harness/command-table';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test' };
const GAMES = [
  { key: 'ffxiv', display_name: 'Final Fantasy XIV', group_label: 'Static', capabilities: { event_sources: ['logfile'], has_parse_integration: true } },
  { key: 'cs2', display_name: 'Counter-Strike 2', group_label: 'Team', vocabulary: { group: 'team' }, capabilities: { event_sources: ['gsi'] } },
  { key: 'generic', display_name: 'Other game', group_label: 'Group' }
];
const GROUPS = [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAMES[0], role: 'owner', member_count: 8 }];
const STORED = { token: 'stored-token', refresh_token: 'stored-refresh' };
const ACT = { game_pref: '', pending_games: 'cs2', active: false };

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
  svc.route('GET', '/api/auth/me', (req) =>
    req.authorization === `Bearer ${STORED.token}` ? USER : { status: 401, json: { error: 'unauthorized', message: 'Token expired', status: 401 } }
  );
  svc.route('POST', '/api/auth/refresh', () => ({ status: 401, json: { error: 'unauthorized', message: 'Refresh refused', status: 401 } }));
  svc.route('GET', '/api/groups', () => GROUPS);
  svc.route('GET', '/api/groups/games', () => GAMES);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
});
afterEach(async () => {
  await svc?.close();
});

// `before` runs ahead of the first load; commands named in `unscripted` are left to a harness binding it exposes.
async function openApp(
  path: string,
  commands: FakeBridgeOptions['commands'],
  opts: { service?: boolean; before?: (page: Page) => Promise<unknown>; unscripted?: string[] } = {}
): Promise<Page> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  (page as Page & { errors?: string[] }).errors = errors;
  if (opts.service !== false) await routeServiceTo(page, svc.url);
  await opts.before?.(page);
  const scripted: NonNullable<FakeBridgeOptions['commands']> = {
    get_stored_tokens: { ok: null },
    store_tokens: { ok: null },
    clear_token: { ok: null },
    get_act_status: { ok: ACT },
    set_active_game: { ok: {} },
    ...commands
  };
  for (const name of opts.unscripted ?? []) delete scripted[name];
  await addFakeBridge(page, { argKinds: commandArgKinds(), commands: scripted });
  await page.goto(app.origin + path);
  await page.getByTestId('lv-root').waitFor();
  return page;
}

const callsOf = (page: Page, command: string) =>
  page.evaluate((c) => window.__lorvekFake!.callsOf(c), command) as Promise<FakeCall[]>;

async function waitForPath(page: Page, path: string) {
  await page.waitForURL((u) => u.pathname === path);
}

describe('route guard and sign-in', () => {
  it('signed out, /settings lands on /login without the sidebar', async () => {
    const page = await openApp('/settings', {});
    await waitForPath(page, '/login');
    await page.getByRole('heading', { name: /back to the archive/i }).waitFor();
    expect(await page.getByTestId('sidebar').count()).toBe(0);
    await page.close();
  });

  it('"Continue locally" enters local mode without storing tokens; it survives a reload and keeps /settings', async () => {
    const page = await openApp('/login', {});
    await page.getByRole('button', { name: 'Continue locally' }).click();
    await waitForPath(page, '/');
    await expect.poll(() => page.getByTestId('footer-detail').textContent()).toBe('Local mode');
    expect(await page.getByTestId('sidebar-version').textContent()).toBe('v0.1.29 · local');
    // No bell and no switcher in local mode.
    expect(await page.getByRole('button', { name: 'Notifications' }).count()).toBe(0);
    expect(await page.getByTestId('group-switcher').count()).toBe(0);
    expect(await callsOf(page, 'store_tokens')).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('lorvek.localRaid.enabled'))).toBe('true');

    await page.goto(app.origin + '/settings');
    await page.getByTestId('sidebar').waitFor();
    expect(new URL(page.url()).pathname).toBe('/settings');
    expect(await page.getByTestId('footer-detail').textContent()).toBe('Local mode');
    // Local mode came back from its flag: the stored sign-in was never asked for.
    expect(await callsOf(page, 'get_stored_tokens')).toEqual([]);
    expect(svc.requests).toEqual([]);

    await page.getByRole('button', { name: 'Sign out' }).click();
    await waitForPath(page, '/login');
    expect(await page.evaluate(() => localStorage.getItem('lorvek.localRaid.enabled'))).toBeNull();
    expect(await callsOf(page, 'clear_token')).toHaveLength(1);
    await page.close();
  });

  it('a stored pair and the service sign in; "Sign out" clears the pair and returns to /login', async () => {
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    await page.getByTestId('sidebar').waitFor();
    expect(await page.getByTestId('footer-name').textContent()).toBe('kaimora');
    expect(await page.getByTestId('footer-detail').textContent()).toBe('kai@example.test');
    expect(svc.requests.find((r) => r.pathname === '/api/auth/me')?.authorization).toBe('Bearer stored-token');
    await page.getByTestId('group-switcher').getByText('Kanso').waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
    expect(await page.evaluate(() => localStorage.getItem('lorvek:active-group'))).toBe('g1');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await waitForPath(page, '/login');
    expect(await callsOf(page, 'clear_token')).toHaveLength(1);
    expect(await page.getByTestId('sidebar').count()).toBe(0);
    expect((page as Page & { errors?: string[] }).errors).toEqual([]);
    await page.close();
  });

  it('signing in with the form stores the new pair and opens home', async () => {
    svc.route('POST', '/api/auth/login', (req) => {
      const b = req.json as { email: string; password: string };
      return b.password === 'right horse battery'
        ? { user: USER, tokens: STORED }
        : { status: 401, json: { error: 'bad_credentials', message: 'Wrong e-mail or password', status: 401 } };
    });
    const page = await openApp('/login', {});
    await page.getByLabel('Email').fill('kai@example.test');
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('alert').getByText('Wrong e-mail or password').waitFor();
    await page.getByLabel('Password', { exact: true }).fill('right horse battery');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await waitForPath(page, '/');
    await page.getByTestId('sidebar').waitFor();
    expect((await callsOf(page, 'store_tokens')).map((c) => c.args)).toEqual([{ token: 'stored-token', refreshToken: 'stored-refresh' }]);
    await page.close();
  });

  it('a start-up without the service keeps the stored pair and confirms it once the connection is back', async () => {
    const page = await browser.newPage();
    // The service address refuses connections at first.
    let reachable = false;
    await page.route(
      (u) => u.origin === 'http://localhost:3000',
      async (route) => {
        if (!reachable) return route.abort('connectionrefused');
        const u = new URL(route.request().url());
        await route.fulfill({ response: await route.fetch({ url: svc.url + u.pathname + u.search }) });
      }
    );
    await addFakeBridge(page, {
      argKinds: commandArgKinds(),
      commands: { get_stored_tokens: { ok: STORED }, clear_token: { ok: null }, get_act_status: { ok: ACT } }
    });
    await page.goto(app.origin + '/');
    await page.getByText('Could not reach the service').waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
    expect(await callsOf(page, 'clear_token')).toEqual([]);
    // Still reachable from the rail: sign out, or wait for the service.
    expect(await page.getByTestId('footer-name').textContent()).toBe('Offline');
    expect(await page.getByRole('button', { name: 'Sign out' }).count()).toBe(1);
    reachable = true;
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await expect.poll(() => page.getByTestId('footer-name').textContent()).toBe('kaimora');
    await page.getByTestId('group-switcher').getByText('Kanso').waitFor();
    await page.close();
  });

  it('a refused stored pair signs out at start-up and forgets the pair', async () => {
    const page = await openApp('/', { get_stored_tokens: { ok: { token: 'old-token', refresh_token: 'old-refresh' } } });
    await waitForPath(page, '/login');
    await expect.poll(async () => (await callsOf(page, 'clear_token')).length).toBeGreaterThan(0);
    expect(svc.count('POST', '/api/auth/refresh')).toBe(1);
    await page.close();
  });
});

describe('sign-in form checks and recovery', () => {
  it('registration checks the confirmation before the length and sends nothing until both pass', async () => {
    svc.route('POST', '/api/auth/register', (req) => ({ user: { ...USER, username: (req.json as { username: string }).username }, tokens: STORED }));
    const page = await openApp('/login', {});
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByRole('heading', { name: /start capturing/i }).waitFor();
    await page.getByLabel('Email').fill('new@example.test');
    await page.getByLabel('Username').fill('player_two');
    const pw = page.getByLabel('Password', { exact: true });
    const confirm = page.getByLabel('Confirm password');
    await pw.fill('123456789');
    await confirm.fill('123456789');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('alert').getByText('Password must be at least 10 characters').waitFor();
    await pw.fill('123456789012');
    await confirm.fill('different');
    expect(await page.getByText('Passwords do not match').count()).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('alert').getByText('Passwords do not match').waitFor();
    expect(svc.count('POST', '/api/auth/register')).toBe(0);
    await confirm.fill('123456789012');
    await page.getByText('Passwords match').waitFor();
    expect(await page.getByTestId('strength').getAttribute('data-tone')).toBe('okay');
    await page.getByRole('button', { name: 'Create account' }).click();
    await waitForPath(page, '/');
    expect(svc.requests.find((r) => r.pathname === '/api/auth/register')?.json).toEqual({ email: 'new@example.test', username: 'player_two', password: '123456789012' });
    await page.close();
  });

  it('recovery takes the token out of a pasted reset link and brings the address back to sign-in', async () => {
    svc.route('POST', '/api/auth/forgot-password', () => ({ ok: true }));
    svc.route('POST', '/api/auth/reset-password', () => ({ ok: true }));
    const page = await openApp('/login', {});
    await page.getByLabel('Email').fill('  kai@example.test ');
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    const request = page.getByTestId('recovery-request');
    expect(await request.getByLabel('Email').inputValue()).toBe('kai@example.test');
    await request.getByLabel('Email').fill('nobody');
    await request.getByRole('button', { name: 'Email me a code' }).click();
    await request.getByText('Enter the email address on the account.').waitFor();
    await request.getByLabel('Email').fill('kai2@example.test');
    await request.getByRole('button', { name: 'Email me a code' }).click();
    const reset = page.getByTestId('recovery-reset');
    await reset.getByText('Check your inbox').waitFor();
    expect(await reset.innerText()).toContain('kai2@example.test has a Lorvek account');
    expect(svc.requests.find((r) => r.pathname === '/api/auth/forgot-password')?.json).toEqual({ email: 'kai2@example.test' });

    const code = reset.getByLabel('Code from the email');
    await code.fill('https://lorvek.example/reset?email=kai2%40example.test&token=abc%2Fdef%3D%3D');
    await reset.getByLabel('New password', { exact: true }).fill('Better horse 42');
    await reset.getByLabel('Confirm password').fill('Better horse 42');
    await reset.getByRole('button', { name: 'Set the password' }).click();
    await page.getByRole('status').getByText(/Password changed\. Sign in with the new one/).waitFor();
    expect(svc.requests.find((r) => r.pathname === '/api/auth/reset-password')?.json).toEqual({ token: 'abc/def==', new_password: 'Better horse 42' });
    expect(await page.getByLabel('Email').inputValue()).toBe('kai2@example.test');
    expect(await page.getByLabel('Password', { exact: true }).inputValue()).toBe('');
    await page.close();
  });
});

describe('sidebar', () => {
  it('game chips send set_active_game, and "auto" when the chosen chip is pressed again', async () => {
    // The first change is held until the test lets it through, so the row is seen while it runs.
    let release: () => void = () => undefined;
    const held = new Promise<void>((ok) => (release = ok));
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } }, {
      unscripted: ['set_active_game'],
      before: (p) => p.exposeFunction('__lorvekHarness_set_active_game', () => held.then(() => ({})))
    });
    const chips = page.getByRole('group', { name: 'Recorder game' });
    await chips.waitFor();
    // Every game but "generic", the pending one marked.
    expect(await chips.getByRole('button').allTextContents()).toEqual(['Final Fantasy XIV', 'Counter-Strike 2']);
    expect(await chips.locator('[data-game="cs2"]').getAttribute('class')).toContain('lv-chip-pending');
    const ffxiv = chips.locator('[data-game="ffxiv"]');
    expect(await ffxiv.getAttribute('aria-pressed')).toBe('false');
    await ffxiv.click();
    // One change at a time.
    await chips.locator('[data-game="cs2"][disabled]').waitFor();
    expect(await ffxiv.getAttribute('aria-pressed')).toBe('false');
    release();
    await expect.poll(() => ffxiv.getAttribute('aria-pressed')).toBe('true');
    await ffxiv.click();
    await expect.poll(() => ffxiv.getAttribute('aria-pressed')).toBe('false');
    expect((await callsOf(page, 'set_active_game')).map((c) => c.args)).toEqual([{ game: 'ffxiv' }, { game: 'auto' }]);
    await page.close();
  });

  it('the switcher changes the active group and closes on Escape and outside presses', async () => {
    svc.route('GET', '/api/groups', () => [...GROUPS, { id: 'g2', name: 'Night Owls', game_key: 'cs2', role: 'member' }]);
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    const switcher = page.getByTestId('group-switcher');
    const trigger = switcher.getByRole('button').first();
    await switcher.getByText('Kanso').waitFor();
    await trigger.click();
    await page.getByRole('menu').getByText('Switch rosters').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await trigger.click();
    await page.getByTestId('sidebar-footer').click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await trigger.click();
    await page.getByRole('menuitem', { name: /Night Owls/ }).click();
    await page.waitForURL((u) => u.searchParams.get('group') === 'g2');
    await switcher.getByText('Night Owls').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('lorvek:active-group'))).toBe('g2');
    // A reload without the query keeps the stored group.
    await page.goto(app.origin + '/');
    await switcher.getByText('Night Owls').waitFor();
    await page.close();
  });

  it('shows every link of the route table, each leading to a screen of this build', async () => {
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    await page.getByTestId('sidebar').waitFor();
    const links = page.getByTestId('sidebar').locator('a[data-link]');
    // The group's links join once the groups have arrived.
    await expect.poll(() => links.evaluateAll((as) => as.map((a) => [a.getAttribute('data-link'), a.getAttribute('href'), a.getAttribute('aria-current')])), { timeout: 15_000 }).toEqual([
      ['sessions', '/', 'page'],
      ['library', '/library', null],
      ['timeline', '/timeline', null],
      ['parses', '/parses', null],
      ['history', '/history', null],
      ['availability', '/static/g1/availability', null],
      ['documents', '/static/g1/documents', null],
      ['roster', '/static/g1', null],
      ['settings', '/settings', null]
    ]);
    await page.close();
  });

  it('the title bar drives the window through the shell', async () => {
    const page = await openApp('/login', { 'shell:window.is_maximized': [{ ok: false }, { ok: true }] });
    const bar = page.getByTestId('titlebar');
    await bar.getByRole('button', { name: 'Minimize' }).click();
    await bar.getByRole('button', { name: 'Maximize' }).click();
    await bar.getByRole('button', { name: 'Restore' }).waitFor();
    await bar.getByText('Lorvek').dispatchEvent('mousedown', { button: 0, detail: 1 });
    const ops = (await page.evaluate(() => window.__lorvekFake!.shellCalls)).map((c) => c.command);
    expect(ops).toEqual(expect.arrayContaining(['window.minimize', 'window.toggle_maximize', 'window.start_dragging']));
    await page.close();
  });
});

describe('create dialog', () => {
  it('creates a group with the picked game and opens it; a refusal keeps the dialog open with its message', async () => {
    let refuse = true;
    svc.route('POST', '/api/groups', (req) =>
      refuse
        ? { status: 409, json: { error: 'taken', message: 'That name is taken', status: 409 } }
        : { id: 'g7', name: (req.json as { name: string }).name, game_key: 'cs2', role: 'owner' }
    );
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    await page.getByTestId('group-switcher').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: '+ New roster' }).click();
    const dialog = page.getByRole('dialog', { name: 'New roster' });
    const submit = dialog.getByRole('button', { name: /^Create / });
    // "generic" is offered, so it is the default game.
    expect(await submit.textContent()).toBe('Create group');
    expect(await submit.isDisabled()).toBe(true);
    await dialog.getByLabel('Name').fill('  Night Owls ');
    await dialog.getByRole('button', { name: /CS2/ }).click();
    expect(await submit.textContent()).toBe('Create team');
    await submit.click();
    await dialog.getByRole('alert').getByText('That name is taken').waitFor();
    refuse = false;
    await submit.click();
    await page.waitForURL((u) => u.pathname === '/' && u.searchParams.get('group') === 'g7');
    expect(await page.getByRole('dialog', { name: 'New roster' }).count()).toBe(0);
    // An empty description is left out, not sent empty.
    expect(svc.requests.filter((r) => r.pathname === '/api/groups' && r.method === 'POST').at(-1)?.json).toStrictEqual({
      name: 'Night Owls',
      game_key: 'cs2'
    });
    await page.getByTestId('group-switcher').getByText('Night Owls').waitFor();
    await page.close();
  });
});

describe('join dialog', () => {
  // The field as typed → what the footer shows for it.
  const cases: [string, string][] = [
    ['https://lorvek.example/invite/t7mw-3rzc?ref=chat', 'Code · T7MW-3RZC'],
    ['t7mw-3rzc', 'Code · T7MW-3RZC'],
    ['T7MW3RZC', 'Code · T7MW-3RZC'],
    ['  t7 mw3rzc ', 'Code · T7MW-3RZC'],
    ['https://lorvek.example/invite/ab%2Dcd%2D12', 'Code · ABCD12'],
    ['abcdefgh1234', 'Code · ABCDEFGH1234'],
    ['lorvek:T7MW3RZC', 'Links and codes both work'],
    ['https://lorvek.example/groups/T7MW3RZC', 'Links and codes both work'],
    ['A'.repeat(33), 'Links and codes both work'],
    ['A'.repeat(32), `Code · ${'A'.repeat(32)}`],
    ['---', 'Links and codes both work']
  ];

  it('reads links and codes as the invite-code rules say, and joins a looked-up group', async () => {
    svc.route('GET', '/api/invites/:code', (req) =>
      req.params.code === 'T7MW3RZC'
        ? { group: { id: 'g2', name: 'Night Owls', game_key: 'cs2', member_count: 4 }, inviter: { username: 'rook' }, role: 'member' }
        : { status: 404, json: { error: 'not_found', message: 'No such invite', status: 404 } }
    );
    svc.route('POST', '/api/invites/:code/redeem', () => ({ ok: true }));
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    await page.getByTestId('group-switcher').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: '→ Join with a code or link' }).click();
    const dialog = page.getByRole('dialog', { name: 'Join a roster' });
    const field = dialog.getByLabel('Invite link or code');
    const seen: [string, string][] = [];
    for (const [typed] of cases) {
      await field.fill(typed);
      seen.push([typed, (await dialog.locator('span.flex-1').textContent()) ?? '']);
    }
    expect(seen).toEqual(cases);

    await field.fill('ZZZZ-ZZZZ');
    await dialog.getByRole('button', { name: 'Look up' }).click();
    await dialog.getByText('This invite isn’t active').waitFor();
    await field.fill('https://x.example/invite/T7MW-3RZC');
    expect(await dialog.getByTestId('join-card').getAttribute('data-state')).toBe('idle');
    await dialog.getByRole('button', { name: 'Look up' }).click();
    await dialog.getByText('Team invite').waitFor();
    expect(await dialog.getByTestId('join-card').innerText()).toContain('from rook');
    expect(await dialog.getByTestId('join-card').innerText()).toContain('04');
    await dialog.getByRole('button', { name: 'Join team' }).click();
    await page.waitForURL((u) => u.pathname === '/' && u.searchParams.get('group') === 'g2');
    expect(await page.getByRole('dialog', { name: 'Join a roster' }).count()).toBe(0);
    expect(svc.count('POST', '/api/invites/T7MW3RZC/redeem')).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('lorvek:active-group'))).toBe('g2');
    await page.close();
  });
});

describe('notification bell', () => {
  it('shows "9" for nine unread and "9+" for ten, and places its panel under the button', async () => {
    let unread = 9;
    svc.route('GET', '/api/notifications', (req) => ({
      items:
        req.query.get('limit') === '1'
          ? []
          : [
              { id: 'n1', kind: 'pulls_pending', title: 'Pulls to check', body: 'Three pulls', created_at: new Date().toISOString(), read_at: null, group_id: 'g1', metadata: { session_id: 's9' } }
            ],
      unread_count: unread
    }));
    svc.route('POST', '/api/notifications/:id/read', () => ({ ok: true }));
    const page = await openApp('/', { get_stored_tokens: { ok: STORED } });
    const bell = page.getByRole('button', { name: 'Notifications' });
    await expect.poll(() => page.getByTestId('bell-badge').textContent()).toBe('9');
    unread = 10;
    await page.reload();
    await expect.poll(() => page.getByTestId('bell-badge').textContent()).toBe('9+');

    for (const height of [900, 300]) {
      await page.setViewportSize({ width: 1400, height });
      await bell.click();
      const panel = page.getByTestId('bell-panel');
      await panel.getByText('Pulls to check').waitFor();
      const b = (await bell.boundingBox())!;
      const p = await panel.evaluate((el) => ({ top: parseFloat(el.style.top), left: parseFloat(el.style.left), maxHeight: parseFloat(el.style.maxHeight) }));
      expect(p.top).toBeCloseTo(b.y + b.height + 6, 0);
      expect(p.left).toBeCloseTo(Math.max(8, Math.min(b.x, 1400 - 340 - 8)), 0);
      expect(p.maxHeight).toBeCloseTo(Math.min(420, Math.max(160, height - p.top - 8)), 0);
      await page.getByTestId('bell-scrim').click({ position: { x: 1000, y: 200 } });
      await panel.waitFor({ state: 'detached' });
    }

    await bell.click();
    await page.getByTestId('bell-panel').getByText('Pulls to check').click();
    await page.waitForURL((u) => u.pathname === '/static/g1/session/s9' && u.searchParams.get('group') === 'g1');
    // The read mark is sent without being awaited, so it may reach the service after the navigation.
    await expect.poll(() => svc.count('POST', '/api/notifications/n1/read'), { timeout: 10_000 }).toBe(1);
    await page.close();
  });
});
