/** The review page's POV dialog in local mode, where it links a file on disk. */
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];

const MKV = '/home/player/Videos/lorvek/night.mkv';
const META = { file_path: MKV, file_name: 'night.mkv', size_bytes: 52_428_800, modified_at_epoch_ms: Date.parse('2026-12-15T21:00:00.000Z') };
const REMUX_FAILED = 'ffmpeg could not read night.mkv: Invalid data found when processing input';

beforeAll(async () => {
  app = await serveBuild();
});
afterAll(async () => {
  await app?.close();
});
beforeEach(async () => {
  browser = await launchChromium();
  foreign.length = 0;
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

async function openTonight(commands: Record<string, unknown> = {}): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin, { commands: commands as never });
  await page.getByTestId('session-row').filter({ hasText: 'Today Raid Night' }).click();
  await page.getByTestId('session-review').waitFor();
  return page;
}

describe('review in local mode', () => {
  it('a file whose conversion to MP4 fails shows the converter’s words and cannot be linked', async () => {
    const page = await openTonight({ 'shell:dialog.open': { ok: MKV }, get_file_metadata: { ok: META }, remux_to_mp4: { err: REMUX_FAILED } });
    const videosBefore = ((await readLocalDatabase<{ videos: unknown[] }>(page)).videos ?? []).length;
    await page.getByRole('button', { name: '+ Upload POV' }).first().click();
    const dialog = page.getByTestId('upload-pov-dialog');
    await dialog.getByTestId('upload-pov-file').click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByRole('alert').textContent()).toBe(REMUX_FAILED);
    expect(await dialog.getByTestId('upload-pov-file').textContent()).toContain('Click to link a video on disk');
    expect(await dialog.getByRole('button', { name: 'Link video' }).isDisabled()).toBe(true);
    const calls = await page.evaluate(() => (window as unknown as { __lorvekFake: { calls: { command: string }[] } }).__lorvekFake.calls.map((c) => c.command));
    expect(calls).toContain('remux_to_mp4');
    expect(((await readLocalDatabase<{ videos: unknown[] }>(page)).videos ?? []).length).toBe(videosBefore);
    expect(page.errors).toEqual([]);
  });
});
