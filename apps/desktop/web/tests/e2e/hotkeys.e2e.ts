import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge } from '../harness/fake-bridge';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { IDLE, SOURCES, running } from './recorder-fixtures';

// Hotkey presses as the back end sends them, through the real pipeline of the built app, to a fake
// service: a live marker, and presses that wait in the queue while the service answers 503.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let unavailable = false;

const USER = { id: 'u1', username: 'kaimora' };
const GAME = {
  key: 'ffxiv',
  display_name: 'Final Fantasy XIV',
  capabilities: { marker_types: ['death', 'phase'], event_sources: ['logfile'] }
};
const GROUPS = [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner', member_count: 8 }];

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  unavailable = false;
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 90_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups', () => GROUPS);
  svc.route('GET', '/api/groups/games', () => [GAME]);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/zones', () => []);
  svc.route('GET', '/api/groups/g1/sessions', () => [{ id: 's7', title: 'Thursday prog', created_at: '2026-12-15T18:00:00Z' }]);
  svc.route('POST', '/api/groups/g1/presence', () => ({ recording: [], server_at_ms: Date.now() }));
  svc.route('DELETE', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('GET', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('POST', '/api/sessions/:sid/markers/live', () =>
    unavailable ? { status: 503, json: { error: 'unavailable', message: 'Try later', status: 503 } } : { json: { id: 'm' } }
  );
});
afterEach(async () => {
  await svc?.close();
});

async function openRecording(): Promise<Page> {
  const page = await browser.newPage();
  await routeServiceTo(page, svc.url);
  await addFakeBridge(page, {
    commands: {
      get_stored_tokens: { ok: { token: 't', refresh_token: 'r' } },
      store_tokens: { ok: null },
      clear_token: { ok: null },
      get_act_status: { ok: { game_pref: '', pending_games: '', active: false, receiving: false, active_game: null } },
      set_active_game: { ok: {} },
      get_recording_sources: { ok: SOURCES },
      is_game_process_running: { ok: true },
      get_recording_status: [{ ok: IDLE }, { ok: running(1) }, { ok: running(30) }],
      start_recording: { ok: running(0) },
      log_timeline_event: { ok: null }
    }
  });
  // The back end's queue, kept in the page like the back end keeps its file.
  await page.addInitScript(() => {
    const w = window as unknown as { __queue: unknown[]; __lorvekFake: { set(c: string, e: unknown): void } };
    w.__queue = [];
    const install = () => {
      if (!w.__lorvekFake) return setTimeout(install, 0);
      w.__lorvekFake.set('queue_hotkey_action', (a: { entry: { client_ref: string } }) => {
        w.__queue = [...w.__queue.filter((e) => (e as { client_ref: string }).client_ref !== a.entry.client_ref), a.entry];
        return w.__queue.length;
      });
      w.__lorvekFake.set('drain_hotkey_actions', () => [...w.__queue]);
      w.__lorvekFake.set('ack_hotkey_action', (a: { clientRef: string }) => {
        w.__queue = w.__queue.filter((e) => (e as { client_ref: string }).client_ref !== a.clientRef);
        return w.__queue.length;
      });
    };
    install();
  });
  await page.addInitScript(() => localStorage.setItem('lorvek:recording-defaults', JSON.stringify({ bufferMode: false })));
  await page.goto(app.origin + '/');
  await page.getByTestId('sidebar').waitFor();
  await page.getByTestId('record-button').click();
  const select = page.getByTestId('picker-session');
  await expect.poll(() => select.locator('option').allTextContents()).toContain('Thursday prog');
  await select.selectOption('s7');
  await page.getByRole('button', { name: 'Start recording' }).click();
  await page.getByTestId('recording-hud').waitFor();
  return page;
}

const press = (page: Page, action: string, agoMs = 0) =>
  page.evaluate(([a, ago]) => window.__lorvekFake!.emit('hotkey-action', { action: a, pressed_at_ms: Date.now() - (ago as number) }), [action, agoMs] as const);
const markers = () => svc.requests.filter((r) => r.method === 'POST' && r.pathname === '/api/sessions/s7/markers/live');
const queue = (page: Page) => page.evaluate(() => (window as unknown as { __queue: { action: string; pressed_at_ms: number; user_id?: string }[] }).__queue);
const toastTexts = (page: Page) => page.getByTestId('toast-stack').allTextContents();

describe('hotkey pipeline', () => {
  it('sends a marker press live with its age and shows where it landed', async () => {
    const page = await openRecording();
    const pressedFrom = Date.now();
    await press(page, 'lorvek.marker.death');
    await expect.poll(() => markers().length).toBe(1);
    const body = markers()[0].json as { marker_type: string; age_ms: number; client_ref: string };
    expect(body.marker_type).toBe('death');
    expect(body.age_ms).toBeGreaterThanOrEqual(0);
    // No older than the time since the press, however slowly the machine ran.
    expect(body.age_ms).toBeLessThanOrEqual(Date.now() - pressedFrom);
    expect(body.client_ref).toMatch(/^[0-9a-f-]{36}$/);
    await expect.poll(() => toastTexts(page)).toEqual([expect.stringContaining('Death marked')]);

    // A marker type the game does not list is refused without a call.
    await press(page, 'lorvek.marker.wipe');
    await expect.poll(() => toastTexts(page).then((t) => t.join(' '))).toContain('not a marker type in Final Fantasy XIV');
    // The toast comes before any request could: a later press that is sent shows the refused one was not.
    await press(page, 'lorvek.marker.phase');
    await expect.poll(() => markers().length).toBe(2);
    expect(markers().map((r) => (r.json as { marker_type: string }).marker_type)).toEqual(['death', 'phase']);
    await page.close();
  });

  it('keeps presses while the service answers 503 and sends them later, in order, with their full age', async () => {
    const page = await openRecording();
    unavailable = true;
    await press(page, 'lorvek.marker.death', 3_000);
    await expect.poll(() => queue(page).then((q) => q.length)).toBe(1);
    await press(page, 'lorvek.marker.phase', 2_000);
    await press(page, 'lorvek.marker.death', 1_000);
    await expect.poll(() => queue(page).then((q) => q.length)).toBe(3);
    const queued = await queue(page);
    expect(queued.map((q) => q.action)).toEqual(['lorvek.marker.death', 'lorvek.marker.phase', 'lorvek.marker.death']);
    expect(queued.every((q) => q.user_id === 'u1')).toBe(true);
    await expect.poll(() => toastTexts(page).then((t) => t.join(' '))).toContain('Offline · sends when you are back · 3 waiting');
    // Each press tried the service once (the later ones by draining the older first), all answered 503.
    await expect.poll(() => markers().length).toBe(3);
    const tried = markers().length;

    unavailable = false;
    const sentFrom = Date.now();
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await expect.poll(() => queue(page).then((q) => q.length)).toBe(0);
    const sent = markers().slice(tried);
    expect(sent.map((r) => (r.json as { marker_type: string }).marker_type)).toEqual(['death', 'phase', 'death']);
    // The age runs from the press, so it holds the whole time the press waited.
    sent.forEach((r, i) => {
      const q = queued[i];
      const age = (r.json as { age_ms: number }).age_ms;
      expect(age).toBeGreaterThanOrEqual(sentFrom - q.pressed_at_ms - 100);
      expect(age).toBeLessThan(Date.now() - q.pressed_at_ms + 100);
    });
    await expect.poll(() => toastTexts(page).then((t) => t.join(' '))).toContain('Death marked — sent late');
    await page.close();
  });
});
