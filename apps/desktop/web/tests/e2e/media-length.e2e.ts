import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { mediaElementLength } from '../../src/lib/shared/capture-info';

let dir: string;
let site: ServedApp;
let browser: LaunchedChromium;

beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-media-'));
  await writeFile(join(dir, 'index.html'), '<!doctype html><title>media</title>');
  await writeFile(join(dir, 'broken.webm'), 'not a video');
  // A real 2.5 s clip made by ffmpeg.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10:duration=2.5',
    '-c:v', 'libvpx', '-b:v', '100k', join(dir, 'clip.webm')], { timeout: 60_000 });
  site = await serveBuild({ root: dir });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await rm(dir, { recursive: true, force: true });
});

describe('media element length', () => {
  it.each([
    ['/clip.webm', 2500],
    ['/broken.webm', null]
  ])('%s reads as %s', async (path, expected) => {
    const page = await browser.newPage();
    await page.goto(site.origin + '/');
    const ms = await page.evaluate(mediaElementLength, site.origin + path);
    if (expected === null) expect(ms).toBeNull();
    else expect(Math.abs((ms ?? 0) - expected)).toBeLessThanOrEqual(100);
    await page.close();
  });
});
