import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { streamFiles } from '../harness/upload-file';
import { CAPTURE_FILE, IDLE, SOURCES, running } from './recorder-fixtures';

// A recording that streams while signed in: the HUD's "Change" moves the streamed POV for a manager
// (and is absent for anyone else), the rest goes to the new session, and no after-recording prompt
// offers the streamed file again.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora' };
const GAME = { key: 'ffxiv', display_name: 'Final Fantasy XIV', group_label: 'Static', vocabulary: { session: 'raid night', session_plural: 'raid nights' } };
const group = (manage: boolean) => ({
  id: 'g1',
  name: 'Kanso',
  game_key: 'ffxiv',
  game: GAME,
  role: manage ? 'owner' : 'member',
  member_count: 8,
  entitlements: { can_manage_members: manage, can_manage_sessions: manage, can_call_segments: manage, can_transfer_ownership: manage }
});
const SESSIONS = [
  { id: 's7', title: 'Thursday prog', created_at: '2026-12-15T18:00:00Z' },
  { id: 's8', title: 'Friday reclear', created_at: '2026-12-15T18:30:00Z' }
];
const WAIT = { timeout: 20_000, interval: 100 };

beforeAll(async () => {
  // The capture as the back end's sender finds it on disk.
  streamFiles.set(CAPTURE_FILE, Uint8Array.from([1, 2, 3, 4, 5]));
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
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/g1/sessions', () => SESSIONS);
  svc.route('GET', '/api/sessions/:sid', (req) => ({ session: SESSIONS.find((s) => s.id === req.params.sid) }));
  svc.route('POST', '/api/groups/g1/presence', () => ({ recording: [], server_at_ms: Date.now() }));
  svc.route('DELETE', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('GET', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('POST', '/api/sessions/s7/videos/initiate', () => ({ video_id: 'v1', session_id: 's7', take_of: null }));
  // The move answers with the POV as it now stands.
  svc.route('PATCH', '/api/sessions/s7/videos/v1', () => ({ id: 'v1', session_id: 's8' }));
  for (const sid of ['s7', 's8']) {
    svc.route('POST', `/api/sessions/${sid}/videos/v1/parts`, (req) => ({ size: Number(req.query.get('offset')) + req.bytes.length, session_id: sid }));
    svc.route('POST', `/api/sessions/${sid}/videos/v1/complete`, () => ({}));
  }
});
afterEach(async () => {
  await svc?.close();
});

async function openApp(manage: boolean): Promise<Page> {
  svc.route('GET', '/api/groups', () => [group(manage)]);
  const page = await openSignedIn(browser, app.origin, svc.url, '/', {
    commands: {
      get_act_status: { ok: { game_pref: '', pending_games: '', active: false, receiving: false } },
      get_recording_sources: { ok: SOURCES },
      is_game_process_running: { ok: true },
      get_recording_status: [{ ok: IDLE }, { ok: running(1) }, { ok: running(2) }],
      start_recording: { ok: running(0) },
      stop_recording: { ok: { ...IDLE, file_path: CAPTURE_FILE } },
      get_recording_meta: { ok: { started_at_iso: new Date().toISOString(), started_at_mono_ms: 1000, started_at_mono_basis: 'boottime' } },
      mark_recording_stream: { ok: null },
      clear_recording_stream: { ok: null },
      stream_file_size: { ok: 5 },
      list_pending_streams: { ok: [] },
      clock_sample: { ok: { mono_ms: 2000, wall_ms: Date.now(), mono_basis: 'boottime' } },
      log_timeline_event: { ok: null }
    },
    before: (page) => page.addInitScript(() => localStorage.setItem('lorvek:recording-defaults', JSON.stringify({ bufferMode: false, liveUpload: 'raw' })))
  });
  await page.getByTestId('sidebar').waitFor();
  await page.getByTestId('record-button').click();
  const select = page.getByTestId('picker-session');
  await expect.poll(() => select.locator('option').allTextContents(), WAIT).toContain('Thursday prog');
  await select.selectOption('s7');
  await page.getByRole('button', { name: 'Start recording' }).click();
  await page.getByTestId('recording-hud').waitFor();
  await expect.poll(() => svc.count('POST', '/api/sessions/s7/videos/initiate'), WAIT).toBe(1);
  return page;
}

describe('live stream of a recording', () => {
  it('a manager moves the streamed POV from the HUD; the rest goes there and nothing is offered again', async () => {
    const page = await openApp(true);
    await expect.poll(() => page.getByTestId('toast-stack').textContent(), WAIT).toContain('Uploading as you play');
    const hud = page.getByTestId('recording-hud');
    await hud.getByRole('button', { name: 'Change' }).click();
    const dialog = page.getByTestId('hud-change');
    expect(await dialog.textContent()).toContain('What is already uploaded moves there too, every take of it, and loses its alignment.');
    await expect.poll(() => dialog.locator('option').allTextContents(), WAIT).toContain('Friday reclear');
    await dialog.locator('select').selectOption('s8');
    await dialog.getByRole('button', { name: 'Move recording' }).click();
    await dialog.waitFor({ state: 'detached' });
    const patch = svc.requests.find((r) => r.method === 'PATCH')!;
    expect([patch.path, patch.json]).toEqual(['/api/sessions/s7/videos/v1', { session_id: 's8' }]);

    // While recording, five bytes are too few for a part; after the stop they go to the new session.
    await hud.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(() => svc.count('POST', '/api/sessions/s8/videos/v1/complete'), WAIT).toBe(1);
    const parts = svc.requests.filter((r) => r.pathname.endsWith('/parts'));
    expect(parts.map((r) => [r.pathname, r.query.get('offset'), [...r.bytes]])).toEqual([['/api/sessions/s8/videos/v1/parts', '0', [1, 2, 3, 4, 5]]]);
    expect(parts[0].headers['content-type']).toBe('application/octet-stream');
    expect(parts[0].query.get('mono_basis')).toBe('boottime');
    expect(await page.getByTestId('after-recording-prompt').count()).toBe(0);
  });

  it('a member who may not manage sessions gets no "Change" while the recording streams', async () => {
    const page = await openApp(false);
    await expect.poll(() => page.getByTestId('toast-stack').textContent(), WAIT).toContain('Uploading as you play');
    const hud = page.getByTestId('recording-hud');
    await expect.poll(() => hud.getByRole('button', { name: 'Change' }).count(), WAIT).toBe(0);
    expect(await hud.textContent()).toContain('Recording');
  });
});
