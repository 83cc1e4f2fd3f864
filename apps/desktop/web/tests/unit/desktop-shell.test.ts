import { describe, expect, it, vi } from 'vitest';
import { guardRedirect, showsSidebar } from '$lib/desktop/guard';
import { BUILT_ROUTES, routeOfPageFile, SIDEBAR_LINKS, sidebarLinks, type SidebarContext } from '$lib/desktop/sidebar-links';
import { serviceAddressProblem } from '$lib/desktop/service-address';
import { confirmationMatch, normaliseResetCode, passwordStrength, registrationProblem, resetProblem } from '$lib/desktop/password';
import { GameChips, chipsShown } from '$lib/desktop/game-chips.svelte';
import { SignInRetry, RETRY_DELAYS_MS } from '$lib/desktop/sign-in-retry';
import { footerTexts, VERSION_TEXT } from '$lib/desktop/footer';
import { readFileSync } from 'node:fs';
import type { RestoreResult } from '$lib/shared/api/session';

describe('route guard', () => {
  it.each([
    [{ loading: true, localMode: false, signedIn: false, path: '/settings' }, null],
    [{ loading: false, localMode: false, signedIn: false, path: '/settings' }, '/login'],
    [{ loading: false, localMode: false, signedIn: false, path: '/' }, '/login'],
    [{ loading: false, localMode: false, signedIn: false, path: '/login' }, null],
    [{ loading: false, localMode: true, signedIn: false, path: '/settings' }, null],
    [{ loading: false, localMode: false, signedIn: true, path: '/settings' }, null]
  ])('%j goes to %j', (state, to) => {
    expect(guardRedirect(state)).toBe(to);
  });

  it('hides the sidebar on the sign-in screen and without a user', () => {
    expect([showsSidebar(true, '/'), showsSidebar(true, '/login'), showsSidebar(false, '/'), showsSidebar(false, '/', true)]).toEqual([
      true,
      false,
      false,
      true
    ]);
  });
});

describe('sidebar links', () => {
  const all = new Set(SIDEBAR_LINKS.map((l) => l.route));
  const ctx = (over: Partial<SidebarContext>): SidebarContext => ({
    path: '/',
    activeGroup: { id: 'g 1', name: 'Kanso' },
    anyParses: true,
    updateWaiting: false,
    routes: all,
    ...over
  });
  const current = (path: string) => sidebarLinks(ctx({ path })).filter((l) => l.current).map((l) => l.id);

  it.each([
    ['/', ['sessions']],
    ['/library/x', ['library']],
    ['/static/g1', ['roster']],
    ['/static/g1/availability', ['availability']],
    ['/static/g1/documents/d1', ['documents']],
    ['/static/g1/session/s1', []],
    ['/settings', ['settings']],
    ['/history', ['history']]
  ])('%s is the current page of %j', (path, ids) => {
    expect(current(path)).toEqual(ids);
  });

  it('fills the group into its links and shows them only with a group; parses only with a parse game', () => {
    const withGroup = sidebarLinks(ctx({ updateWaiting: true }));
    expect(withGroup.map((l) => l.id)).toEqual(['sessions', 'library', 'timeline', 'parses', 'history', 'availability', 'documents', 'roster', 'settings']);
    expect(withGroup.find((l) => l.id === 'roster')).toMatchObject({ label: 'Kanso', href: '/static/g%201' });
    expect(withGroup.find((l) => l.id === 'settings')?.dot).toBe('An update is waiting');
    expect(sidebarLinks(ctx({ activeGroup: null, anyParses: false })).map((l) => l.id)).toEqual(['sessions', 'library', 'timeline', 'history', 'settings']);
  });

  it('leaves out links to screens this build does not have, but never Settings', () => {
    expect(sidebarLinks(ctx({ routes: new Set(['/', '/settings']) })).map((l) => l.id)).toEqual(['sessions', 'settings']);
    expect(sidebarLinks(ctx({ routes: new Set(['/']) })).map((l) => l.id)).toEqual(['sessions', 'settings']);
    expect(routeOfPageFile('/src/routes/static/[id]/documents/[did]/+page.svelte')).toBe('/static/[id]/documents/[did]');
    expect(routeOfPageFile('/src/routes/(app)/+page.svelte')).toBe('/');
    expect(BUILT_ROUTES.has('/login')).toBe(true);
    expect(BUILT_ROUTES.has('/')).toBe(true);
  });
});

describe('service address', () => {
  it.each([
    ['https://lorvek.example', true, null],
    ['http://localhost:3000', true, null],
    ['http://127.0.0.1:8080', true, null],
    ['http://127.9.0.1', true, null],
    ['http://[::1]:3000', true, null],
    ['http://dev.localhost', true, null],
    ['http://lorvek.example', false, null],
    ['http://lorvek.example', true, 'plain http'],
    ['http://127.0.0.1.example.com', true, 'plain http'],
    ['http://localhost.example.com', true, 'plain http'],
    ['ftp://lorvek.example', false, 'must use https'],
    ['lorvek.example', true, 'not an address']
  ])('%s in a release build %s: %j', (address, release, problem) => {
    const found = serviceAddressProblem(address, release);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});

describe('passwords', () => {
  it.each([
    ['', 0, 'empty', '0%'],
    ['abc', 1, 'weak', '25%'],
    ['abcdefghij', 1, 'weak', '25%'],
    ['Abcdefghij', 2, 'okay', '55%'],
    ['Abcdefghi1', 3, 'strong', '80%'],
    ['Abcdefgh1!', 4, 'excellent', '100%'],
    ['ÄÖ', 1, 'weak', '25%']
  ])('%j has strength %i', (pw, index, tone, width) => {
    expect(passwordStrength(pw)).toMatchObject({ index, tone, width });
  });

  it('registration tests the mismatch before the length; recovery tests code, length, confirmation', () => {
    expect(registrationProblem('123456789', '123456789')).toBe('Password must be at least 10 characters');
    expect(registrationProblem('123456789012', 'different')).toBe('Passwords do not match');
    expect(registrationProblem('1234567890', '1234567890')).toBeNull();
    expect(resetProblem('', 'x', 'y')).toBe('Paste the code from the email.');
    // Ten code points, though more UTF-16 units, is long enough here.
    expect(resetProblem('c', '😀😀😀😀😀😀😀😀😀😀', 'other')).toBe('Passwords do not match');
    expect(resetProblem('c', '😀😀😀😀', '😀😀😀😀')).toBe('Password must be at least 10 characters');
    expect([confirmationMatch('a', ''), confirmationMatch('a', 'a'), confirmationMatch('a', 'b')]).toEqual(['neutral', 'ok', 'bad']);
  });

  it.each([
    ['https://lorvek.example/reset?email=a%40b&token=ab%2Fcd%3D%3D#x', 'ab/cd=='],
    ['https://lorvek.example/reset?token=%E0%A4', '%E0%A4'],
    ['  abc def\tghi  ', 'abcdefghi'],
    ['abc&token=', 'abc&token=']
  ])('the reset code field %j gives %j', (field, code) => {
    expect(normaliseResetCode(field)).toBe(code);
  });
});

describe('game chips', () => {
  it('takes the preference from the status, one change at a time, and "auto" for the chosen chip', async () => {
    let release!: () => void;
    const sent: string[] = [];
    const chips = new GameChips({
      get_act_status: async () => ({ game_pref: '', pending_games: 'cs2' }),
      set_active_game: (g) => {
        sent.push(g);
        return new Promise<void>((ok) => (release = ok));
      }
    });
    await chips.load();
    const games = [{ key: 'ffxiv', display_name: 'FFXIV' }, { key: 'cs2' }, { key: 'generic' }];
    expect(chips.chips(games)).toEqual([
      { key: 'ffxiv', label: 'FFXIV', chosen: false, pending: false },
      { key: 'cs2', label: 'cs2', chosen: false, pending: true }
    ]);
    const first = chips.choose('ffxiv');
    void chips.choose('cs2');
    release();
    await first;
    expect(chips.chosen).toBe('ffxiv');
    const again = chips.choose('ffxiv');
    release();
    await again;
    expect(sent).toEqual(['ffxiv', 'auto']);
    expect(chips.chosen).toBe('auto');
  });

  it('a refused change keeps the chosen chip; the row shows for groups whose game has event sources', async () => {
    const chips = new GameChips({ get_act_status: async () => ({ game_pref: 'cs2' }), set_active_game: async () => Promise.reject('nope') });
    await chips.load();
    await chips.choose('ffxiv');
    expect(chips.chosen).toBe('cs2');
    expect(chips.busy).toBe(false);
    expect(chipsShown(null, false)).toBe(true);
    expect(chipsShown({ key: 'generic', capabilities: { event_sources: [] } }, true)).toBe(false);
    expect(chipsShown({ key: 'ffxiv', capabilities: { event_sources: ['logfile'] } }, true)).toBe(true);
  });
});

describe('sign-in retry', () => {
  function harness(results: RestoreResult[]) {
    const timers: { fn: () => void; ms: number }[] = [];
    let wanted = true;
    const confirm = vi.fn(async () => results.shift() ?? 'unreachable');
    const retry = new SignInRetry({
      confirm,
      wanted: () => wanted,
      setTimer: (fn, ms) => (timers.push({ fn, ms }), timers.length),
      clearTimer: () => undefined
    });
    const fire = async () => {
      timers.shift()!.fn();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { retry, timers, confirm, fire, unwant: () => (wanted = false) };
  }

  it('backs off 15 s, 30 s, then 60 s, and stops once an answer comes', async () => {
    const h = harness(['unreachable', 'unreachable', 'unreachable', 'signed-in']);
    h.retry.start();
    const delays: number[] = [];
    for (let i = 0; i < 4; i++) {
      delays.push(h.timers[0].ms);
      await h.fire();
    }
    expect(delays).toEqual([...RETRY_DELAYS_MS, 60_000]);
    expect(h.confirm).toHaveBeenCalledTimes(4);
    expect(h.timers).toEqual([]);
    expect(h.retry.active).toBe(false);
  });

  it('tries at once when nudged, and not at all once nothing is left to confirm', async () => {
    const h = harness(['unreachable']);
    h.retry.start();
    h.retry.nudge();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.confirm).toHaveBeenCalledTimes(1);
    h.unwant();
    await h.fire();
    await h.fire();
    expect(h.confirm).toHaveBeenCalledTimes(1);
    expect(h.retry.active).toBe(false);
  });
});

describe('sidebar footer', () => {
  it.each([
    [{ username: 'kaimora', email: 'k@x' }, false, { avatar: 'KA', name: 'kaimora', detail: 'k@x' }],
    // The name alone: without one the footer reads "Signed out", the e-mail stays below.
    [{ username: '', email: 'zed@x' }, false, { avatar: 'ZE', name: 'Signed out', detail: 'zed@x' }],
    [{ username: 'Local raider' }, true, { avatar: 'LO', name: 'Local raider', detail: 'Local mode' }],
    [null, false, { avatar: '··', name: 'Signed out', detail: '' }]
  ])('%j (local %s) shows %j', (user, local, texts) => {
    expect(footerTexts(user, local)).toEqual(texts);
  });

  it('names a stored sign-in that waits for the service', () => {
    expect(footerTexts(null, false, true)).toEqual({ avatar: '··', name: 'Offline', detail: 'Waiting for the service' });
  });
});

describe('navigation between groups', () => {
  function recorder() {
    const went: [string, unknown][] = [];
    return { went, nav: { goto: (url: string, opts?: unknown) => void went.push([url, opts]) } };
  }

  it('switches, opens and follows notifications with the group in the query', async () => {
    const { openGroupHome, openNotificationTarget, switchGroup } = await import('$lib/desktop/navigation');
    const { went, nav } = recorder();
    switchGroup(nav, 'g1', 'g1');
    switchGroup(nav, 'g 2', 'g1');
    openGroupHome(nav, 'g3');
    openNotificationTarget(nav, { kind: 'group', group: 'g1' });
    openNotificationTarget(nav, { kind: 'session', session: 's/9', group: 'g1' });
    openNotificationTarget(nav, { kind: 'session', session: 's9', group: null });
    expect(went).toEqual([
      ['/?group=g%202', { invalidateAll: true }],
      ['/?group=g3', { invalidateAll: true }],
      ['/static/g1?group=g1', { invalidateAll: true }],
      ['/static/g1/session/s%2F9?group=g1', { invalidateAll: true }],
      ['/session/s9', { invalidateAll: false }]
    ]);
  });
});

describe('version text', () => {
  it('is the version the back end is built with, which the updater compares releases against', () => {
    const cmake = readFileSync(new URL('../../../../../CMakeLists.txt', import.meta.url), 'utf8');
    const built = /project\(lorvek VERSION ([0-9.]+)/.exec(cmake)?.[1];
    expect(VERSION_TEXT).toBe(`v${built}`);
  });
});
