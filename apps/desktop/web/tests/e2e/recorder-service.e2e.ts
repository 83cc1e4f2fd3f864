import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { openSignedIn } from '../harness/app-page';
import type { FakeCall } from '../harness/fake-bridge';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { CAPTURE_FILE, IDLE, SOURCES, running } from './recorder-fixtures';

// Recording while signed in to the service: the heartbeat runs, the upload is sent from disk,
// and closing the window while that upload runs asks first.
let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

const USER = { id: 'u1', username: 'kaimora' };
const GAME = { key: 'ffxiv', display_name: 'Final Fantasy XIV', group_label: 'Static', vocabulary: { session: 'raid night', session_plural: 'raid nights' } };
const GROUPS = [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner', member_count: 8 }];
// A real file: the back end's stand-in sends it from disk.
let dir = '';
let FILE = CAPTURE_FILE;
const idle = IDLE;

beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-recorder-service-'));
  FILE = join(dir, 'capture.mp4');
  await writeFile(FILE, Buffer.from([1, 2, 3, 4, 5]));
  app = await serveBuild();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 60_000 });
  svc.route('GET', '/api/auth/me', () => USER);
  svc.route('GET', '/api/groups', () => GROUPS);
  svc.route('GET', '/api/groups/games', () => [GAME]);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
  svc.route('GET', '/api/groups/g1/sessions', () => [{ id: 's7', title: 'Thursday prog', created_at: '2026-12-15T18:00:00Z' }]);
  svc.route('POST', '/api/groups/g1/presence', () => ({ recording: [{ session_id: 's7', username: 'kaimora' }], server_at_ms: Date.now() }));
  svc.route('DELETE', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('GET', '/api/groups/g1/presence', () => ({ recording: [] }));
  svc.route('POST', '/api/sessions/s7/videos/initiate', () => ({ video_id: 'v1', upload_url: '/storage/up/v1' }));
  svc.route('POST', '/storage/up/v1', () => ({ json: {}, delayMs: 4_000 }));
  svc.route('POST', '/api/sessions/s7/videos/v1/complete', () => ({}));
});
afterEach(async () => {
  await svc?.close();
});

async function openApp(): Promise<Page> {
  const page = await openSignedIn(browser, app.origin, svc.url, '/', {
    commands: {
      get_recording_sources: { ok: SOURCES },
      is_game_process_running: { ok: true },
      get_recording_status: [{ ok: idle }, { ok: running(1) }, { ok: running(2) }],
      start_recording: { ok: running(0) },
      stop_recording: { ok: { ...idle, file_path: FILE } },
      file_size: { ok: 5 },
      get_recording_meta: { ok: { started_at_iso: '2026-12-15T20:00:00Z', duration_secs: 2 } },
      log_timeline_event: { ok: null }
    },
    before: (page) => page.addInitScript(() => localStorage.setItem('lorvek:recording-defaults', JSON.stringify({ bufferMode: false, liveUpload: 'after', uploadQuality: 'original' })))
  });
  await page.getByTestId('sidebar').waitFor();
  return page;
}

const callsOf = (page: Page, command: string) => page.evaluate((c) => window.__lorvekFake!.callsOf(c), command) as Promise<FakeCall[]>;

describe('recording into a session of the service', () => {
  it('beats while recording, uploads the file from disk, and asks before closing during the upload', async () => {
    const page = await openApp();
    await page.getByTestId('record-button').click();
    const select = page.getByTestId('picker-session');
    await expect.poll(() => select.locator('option').allTextContents()).toContain('Thursday prog');
    await select.selectOption('s7');
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByTestId('recording-hud').waitFor();
    await expect.poll(() => svc.requests.filter((r) => r.method === 'POST' && r.path === '/api/groups/g1/presence').length).toBeGreaterThan(0);
    const beat = svc.requests.find((r) => r.method === 'POST' && r.path === '/api/groups/g1/presence')!;
    expect(beat.json).toEqual({ session_id: 's7' });

    await page.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(() => svc.requests.some((r) => r.method === 'DELETE' && r.path === '/api/groups/g1/presence')).toBe(true);
    const prompt = page.getByTestId('after-recording-prompt');
    expect(await prompt.textContent()).toContain('Upload this clip to Thursday prog?');
    await prompt.getByRole('button', { name: 'Upload now' }).click();
    await expect.poll(() => svc.requests.some((r) => r.path === '/storage/up/v1')).toBe(true);
    const transfer = svc.requests.find((r) => r.path === '/storage/up/v1')!;
    expect(transfer.authorization).toBe('Bearer stored-token');
    expect((await callsOf(page, 'upload_file')).map((c) => c.args)).toEqual([expect.objectContaining({ filePath: FILE, method: 'POST', body: 'multipart', fileName: 'capture.mp4' })]);
    expect(await callsOf(page, 'read_file_range')).toEqual([]);
    await expect.poll(() => svc.requests.find((r) => r.path === '/storage/up/v1')?.bytes.includes(Buffer.from([13, 10, 13, 10, 1, 2, 3, 4, 5, 13, 10]))).toBe(true);
    expect(await callsOf(page, 'read_recording_file')).toEqual([]);

    // The upload still runs: closing asks first.
    await page.evaluate(() => window.__lorvekFake!.emit('shell://close-requested', {}));
    const dialog = page.getByTestId('exit-dialog');
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Finishing upload…');
    const shell = () => page.evaluate(() => window.__lorvekFake!.shellCalls.map((c) => c.command));
    expect(await shell()).not.toContain('window.destroy');
    await dialog.getByRole('button', { name: 'Quit anyway' }).click();
    await expect.poll(shell).toContain('window.destroy');
    await dialog.waitFor({ state: 'detached' });
  });

  it('a picker opened before the groups arrive lists the active group\'s sessions once they do', async () => {
    // The group list is held back until the picker is open.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    svc.route('GET', '/api/groups', async () => {
      await held;
      return GROUPS;
    });
    const page = await openApp();
    await page.getByTestId('record-button').click();
    await page.getByTestId('recording-picker').waitFor();
    const select = page.getByTestId('picker-session');
    expect(await select.count()).toBe(0);
    release();
    await expect.poll(() => select.locator('option').allTextContents(), { timeout: 15_000 }).toContain('Thursday prog');
  });
});
