import type { Page } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import type { FakeReply } from '../harness/fake-bridge';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { readLocalDatabase } from '../harness/local-database';
import { CAPTURE_FILE, IDLE, SOURCES, running } from './recorder-fixtures';

// Recording from the interface in local mode, against the built app with a scripted back end.
let app: ServedApp;
let browser: LaunchedChromium;
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const FILE = CAPTURE_FILE;
const idle = IDLE;

beforeAll(async () => {
  app = await serveBuild();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await app?.close();
});
beforeEach(async () => {
  browser = await launchChromium();
  await browser.context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(app.origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    return route.abort();
  });
});
afterEach(async () => {
  await browser?.close();
});

function localPage(commands: Record<string, FakeReply | FakeReply[]>, defaults: Record<string, unknown> = { bufferMode: false }): Promise<ErrorPage> {
  return enterLocalMode(browser, app.origin, {
    commands: { get_recording_sources: { ok: SOURCES }, is_game_process_running: { ok: true }, log_timeline_event: { ok: null }, ...commands },
    before: async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.addInitScript((d) => localStorage.setItem('lorvek:recording-defaults', JSON.stringify(d)), defaults);
    }
  });
}

// How often the recorder asks for its status while recording.
const RECORDER_POLL_MS = 1_000;

const calls = (page: Page, command: string) =>
  page.evaluate((c) => window.__lorvekFake!.callsOf(c).map((x) => x.args), command) as Promise<Record<string, unknown>[]>;

async function pickTonight(page: Page) {
  const select = page.getByTestId('picker-session');
  const tonight = await select.locator('option').filter({ hasText: 'Today Raid Night' }).getAttribute('value');
  await select.selectOption(tonight!);
  return tonight!;
}

describe('recording from the interface', () => {
  it('record the screen with system audio, stop, and link the file as a POV of tonight', async () => {
    const page = await localPage({
      get_recording_status: [{ ok: idle }, { ok: running(1) }, { ok: running(2) }, { ok: running(3) }],
      start_recording: { ok: running(0) },
      stop_recording: { ok: { ...idle, file_path: FILE } },
      get_file_metadata: {
        ok: { file_path: FILE, file_name: 'capture.mp4', size_bytes: 4096, modified_at_epoch_ms: Date.now(), started_at_iso: new Date(Date.now() - 5000).toISOString(), duration_secs: 5 }
      },
      get_recent_recordings: { ok: [] }
    });
    const recent = page.getByTestId('recent-captures');
    await recent.getByText('No local captures yet. Hit Record to grab your first POV.').waitFor();
    await page.getByTestId('record-button').click();
    const picker = page.getByRole('dialog', { name: 'What are we recording?' });
    await picker.waitFor();
    await expect.poll(() => picker.getByRole('radio', { name: /screen-0/ }).getAttribute('aria-checked')).toBe('true');
    expect(await picker.locator('[data-audio="win-loopback:default"]').getAttribute('aria-pressed')).toBe('true');
    // The capture's identifier is a key; a person reads what records here.
    expect(await picker.getByTestId('picker-backend').textContent()).toBe('Screen capture · X11 session');
    const sessionId = await pickTonight(page);
    await page.screenshot({ path: join(ARTIFACTS, 'recorder-picker.png') });
    await picker.getByRole('button', { name: 'Start recording' }).click();

    const hud = page.getByTestId('recording-hud');
    await hud.waitFor();
    expect(await hud.getByTestId('hud-label').textContent()).toBe('Recording');
    expect(await hud.getByTestId('hud-target').textContent()).toBe('Into Today Raid Night');
    expect(await hud.textContent()).not.toMatch(/wgc|windows/i);
    await expect.poll(() => hud.getByTestId('hud-time').textContent(), { timeout: 5_000 }).toBe('00:03');
    await page.screenshot({ path: join(ARTIFACTS, 'recorder-hud.png') });
    const [config] = await calls(page, 'start_recording');
    expect(config.config).toMatchObject({ video_source_kind: 'monitor', video_source_id: '1', audio_sources: ['win-loopback:default'], buffer_mode: false });

    // From here the folder holds the finished file.
    await page.evaluate(
      (file) => window.__lorvekFake!.set('get_recent_recordings', { ok: [{ file_path: file, file_name: 'capture.mp4', size_bytes: 4096, modified_at_epoch_ms: Date.now() }] }),
      FILE
    );
    await hud.getByRole('button', { name: 'Stop recording' }).click();
    const prompt = page.getByTestId('after-recording-prompt');
    await prompt.waitFor();
    expect(await hud.count()).toBe(0);
    // Home lists the recording as soon as it is saved, without leaving the page.
    await recent.getByTestId('recent-capture').waitFor();
    expect(await recent.getByTestId('recent-capture').allTextContents()).toEqual([expect.stringContaining('capture.mp4')]);
    expect(page.url()).toBe(app.origin + '/');
    expect(await prompt.getByTestId('prompt-file').textContent()).toBe('capture.mp4');
    expect(await prompt.textContent()).toContain('Upload this clip to Today Raid Night?');
    await page.screenshot({ path: join(ARTIFACTS, 'recorder-prompt.png') });
    await prompt.getByRole('button', { name: 'Upload now' }).click();
    await prompt.waitFor({ state: 'detached' });
    const linked = (await readLocalDatabase<{ videos: { session_id: string }[] }>(page)).videos;
    expect(linked.map((v) => v.session_id)).toEqual([sessionId]);
    expect(JSON.stringify(linked[0])).toContain(FILE);
    // The poll ended with the stop. A page timer set now, for longer than two poll periods, runs
    // after every tick a poll still running would have had due by then, however late the page runs.
    const polls = (await calls(page, 'get_recording_status')).length;
    await page.evaluate((ms) => new Promise<void>((ok) => setTimeout(ok, ms)), 2 * RECORDER_POLL_MS + 100);
    expect((await calls(page, 'get_recording_status')).length).toBe(polls);
    expect(page.errors).toEqual([]);
  });

  it("a recording linked from the bar while the roster is open joins its recent uploads at once", async () => {
    const page = await localPage({
      get_recording_status: [{ ok: idle }, { ok: running(1) }],
      start_recording: { ok: running(0) },
      stop_recording: { ok: { ...idle, file_path: FILE } },
      get_file_metadata: {
        ok: { file_path: FILE, file_name: 'capture.mp4', size_bytes: 4096, modified_at_epoch_ms: Date.now(), started_at_iso: new Date(Date.now() - 5000).toISOString(), duration_secs: 5 }
      }
    });
    const groupId = (await readLocalDatabase<{ sessions: { group_id: string }[] }>(page)).sessions[0].group_id;
    await page.goto(app.origin + '/static/' + groupId);
    const uploads = page.getByTestId('recent-uploads');
    await uploads.getByText('No uploads yet.').waitFor();
    await page.getByTestId('record-button').click();
    await pickTonight(page);
    await page.getByRole('button', { name: 'Start recording' }).click();
    const hud = page.getByTestId('recording-hud');
    await hud.getByRole('button', { name: 'Stop recording' }).click();
    const prompt = page.getByTestId('after-recording-prompt');
    await prompt.getByRole('button', { name: 'Upload now' }).click();
    await prompt.waitFor({ state: 'detached' });
    await uploads.locator('li').first().waitFor();
    expect(await uploads.locator('li').count()).toBe(1);
    expect(new URL(page.url()).pathname).toBe('/static/' + groupId);
    expect(page.errors).toEqual([]);
  });

  it('in buffer mode the bar saves the last minutes, and the clip is offered', async () => {
    const page = await localPage({
      get_recording_status: [{ ok: idle }, { ok: running(4, true) }],
      start_recording: { ok: running(0, true) },
      save_buffer: { ok: '/home/p/Videos/Lorvek/clips/clip_1.mp4' },
      stop_recording: { ok: { ...idle, file_path: '/home/p/Videos/Lorvek/buffer/buffer.mp4' } }
    }, { bufferMode: true, defaultSaveSeconds: 90 });
    await page.getByTestId('record-button').click();
    await page.getByRole('button', { name: 'Start recording' }).click();
    const hud = page.getByTestId('recording-hud');
    await hud.waitFor();
    expect(await hud.getByTestId('hud-label').textContent()).toBe('Buffering');
    expect(await hud.getByTestId('hud-combat').textContent()).toBe('No game events yet');
    await hud.getByRole('button', { name: 'Save last 2 min' }).click();
    const prompt = page.getByTestId('after-recording-prompt');
    await prompt.waitFor();
    expect(await prompt.getByTestId('prompt-file').textContent()).toBe('clip_1.mp4');
    expect((await calls(page, 'save_buffer'))[0]).toMatchObject({ seconds: 90, label: null });
    // Without a chosen session the prompt points at the dashboard; stopping the buffer offers nothing new.
    expect(await prompt.textContent()).toContain('Open a session to upload it.');
    await prompt.getByRole('button', { name: 'Dismiss', exact: true }).first().click();
    await hud.getByRole('button', { name: 'Stop recording' }).click();
    await hud.waitFor({ state: 'detached' });
    expect(await prompt.count()).toBe(0);
  });

  it('a recorder that stops on its own ends the bar and says why, and offers nothing as after a stop', async () => {
    const page = await localPage({
      get_recording_status: [{ ok: idle }, { ok: running(1) }, { ok: { ...idle, duration_secs: null, file_path: FILE, exit_reason: 'ffmpeg exited (exit code: 1).' } }],
      start_recording: { ok: running(0) }
    });
    await page.getByTestId('record-button').click();
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByTestId('recording-hud').waitFor();
    await page.getByText('Recording stopped on its own').waitFor({ timeout: 10_000 });
    expect(await page.getByTestId('recording-hud').count()).toBe(0);
    expect(await page.getByText(`What was captured is saved to ${FILE}.`).count()).toBe(1);
    expect(await page.getByTestId('record-button').textContent()).toContain('Record');
    // The poll goes on, and still no upload is offered.
    const polls = (await calls(page, 'get_recording_status')).length;
    await expect.poll(async () => (await calls(page, 'get_recording_status')).length, { timeout: 10_000 }).toBeGreaterThan(polls + 1);
    expect(await page.getByTestId('after-recording-prompt').count()).toBe(0);
  });

  it('closing while recording, with no upload running, closes at once', async () => {
    const page = await localPage({
      get_recording_status: [{ ok: idle }, { ok: running(1) }],
      start_recording: { ok: running(0) }
    });
    await page.getByTestId('record-button').click();
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByTestId('recording-hud').waitFor();
    await page.evaluate(() => window.__lorvekFake!.emit('shell://close-requested', {}));
    expect(await page.getByTestId('exit-dialog').count()).toBe(0);
    expect(await calls(page, 'stop_recording')).toEqual([]);
  });
});
