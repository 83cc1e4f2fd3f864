import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { serveBuild, type ServedApp } from '../harness/static-server';

let app: ServedApp;
let browser: LaunchedChromium;

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await app?.close();
});

describe('built app', () => {
  it('opens a deep link and renders the root of the app', async () => {
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.origin + '/settings');
    await page.getByTestId('lv-root').waitFor();
    expect(new URL(page.url()).pathname).toBe('/settings');
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--lv-bg').trim());
    expect(bg).toBe('#0d0d11');
    expect(errors).toEqual([]);
    await page.close();
  });
});
