import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn, type ErrorPage } from '../harness/app-page';
import { fakeJwt, startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The document page against a fake web service, signed in.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora', email: 'kai@example.test', timezone: null };
const GAME = { key: 'ffxiv', display_name: 'Game', group_label: 'Static', capabilities: {} };
const GROUP = {
  id: 'g9', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner', owner_id: 'u1', member_count: 1,
  entitlements: { can_manage_members: true, can_manage_sessions: true }, storage_used_bytes: 0, storage_limit_bytes: 1e11
};
const OPENING = 'Opening words.';

const poll = <T>(fn: () => Promise<T> | T, timeout = 15_000) => expect.poll(fn, { timeout, interval: 50 });

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 90_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups/games', () => [GAME]);
  svc.route('GET', '/api/groups', () => [GROUP]);
  svc.route('GET', '/api/groups/g9', () => ({ group: GROUP, members: [{ user_id: 'u1', username: 'kaimora', role: 'owner' }], invites: [] }));
  svc.route('GET', '/api/groups/g9/documents', () => ({ documents: [], images_used_bytes: 0, images_limit_bytes: 10_000_000 }));
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/invites/mine', () => []);
  svc.route('GET', '/api/encounters', () => []);
});
afterEach(async () => {
  await svc?.close();
});

/** The document "d1" as stored; each accepted save raises its revision. */
function serveDocument() {
  const stored = {
    id: 'd1', group_id: 'g9', title: 'Plan', encounter_key: null, encounter_name: null, body: OPENING, rev: 1,
    updated_by: 'u1', updated_by_name: 'kaimora', updated_at: new Date().toISOString(), images: []
  };
  svc.route('GET', '/api/documents/d1', () => stored);
  return stored;
}

describe('documents signed in to the service', () => {
  it('a renewal of the sign-in while editing keeps the editor, its cursor, undo and unsaved text, and re-reads nothing', async () => {
    const stored = serveDocument();
    // The first save meets an access token the service no longer takes; the renewal waits for the
    // test, so that words can be typed while it runs.
    let releaseRenewal = () => {};
    const renewalHeld = new Promise<void>((ok) => (releaseRenewal = ok));
    svc.route('POST', '/api/auth/refresh', async () => {
      await renewalHeld;
      return { token: fakeJwt(Date.now() / 1000 + 3600, { renewed: true }), refresh_token: 'renewed-refresh' };
    });
    let puts = 0;
    svc.route('PUT', '/api/documents/d1', (req) => {
      if (++puts === 1) return { status: 401, json: { error: 'unauthorized', message: 'Token expired', status: 401 } };
      const body = req.json as { body: string; title: string };
      Object.assign(stored, { body: body.body, title: body.title, rev: stored.rev + 1 });
      return stored;
    });

    const page: ErrorPage = await openSignedIn(browser, app.origin, svc.url, '/static/g9/documents/d1');
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('button', { name: 'Source' }).click();
    const source = page.getByLabel('Markdown source');
    const state = page.getByTestId('editor-state');
    await poll(() => state.textContent()).toBe('rev 1');
    const groupReads = svc.count('GET', '/api/groups');
    // A mark on the element: a rebuilt editor would not carry it.
    await source.evaluate((el) => ((el as HTMLTextAreaElement & { lvMark?: number }).lvMark = 1));

    await source.press('End');
    await page.keyboard.insertText(' First.');
    await poll(() => svc.count('POST', '/api/auth/refresh')).toBe(1);
    await page.keyboard.insertText(' Second.');
    // The cursor is put inside the text, where a rebuilt editor would not leave it.
    await source.evaluate((el) => (el as HTMLTextAreaElement).setSelectionRange(7, 7));
    releaseRenewal();

    // The held save goes out again with the new token, then the words typed meanwhile follow it.
    await poll(() => state.textContent()).toBe('Saved · rev 3');
    expect(stored.body).toBe(`${OPENING} First. Second.`);
    expect(svc.requests.filter((r) => r.method === 'PUT').map((r) => r.authorization?.includes('stored-token') ?? false)).toEqual([true, false, false]);

    expect(await source.inputValue()).toBe(`${OPENING} First. Second.`);
    expect(await source.evaluate((el) => [(el as HTMLTextAreaElement & { lvMark?: number }).lvMark, document.activeElement === el])).toEqual([1, true]);
    expect(await source.evaluate((el) => [(el as HTMLTextAreaElement).selectionStart, (el as HTMLTextAreaElement).selectionEnd])).toEqual([7, 7]);
    expect(svc.count('GET', '/api/documents/d1')).toBe(1);
    expect(svc.count('GET', '/api/groups')).toBe(groupReads);

    // Undo still knows what was typed before the renewal.
    await page.keyboard.press('Control+z');
    await poll(() => source.inputValue()).toBe(`${OPENING} First.`);
    expect(page.errors).toEqual([]);
    await page.close();
  });
});
