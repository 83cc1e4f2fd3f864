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
  // Each deep link is checked by its own screen, not only by the frame around it: an unknown path
  // renders the error screen inside the frame.
  it.each([
    { path: '/', screen: 'group-dashboard', text: null },
    { path: '/no/such/screen', screen: 'error-screen', text: '404' }
  ])('opens the deep link $path and renders its own screen in the root of the app', async ({ path, screen, text }) => {
    const page = await browser.newPage();
    const errors: string[] = [];
    const remote: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('request', (r) => {
      if (!r.url().startsWith(app.origin)) remote.push(r.url());
    });
    // In local mode the route guard lets every deep link through.
    await page.addInitScript(() => localStorage.setItem('lorvek.localRaid.enabled', 'true'));
    await page.goto(app.origin + path);
    await page.getByTestId('sidebar').waitFor();
    await page.getByTestId(screen).waitFor();
    if (text) expect(await page.getByTestId(screen).textContent()).toContain(text);
    expect(new URL(page.url()).pathname).toBe(path);
    // Fonts and scripts all come from the program itself.
    expect(remote).toEqual([]);
    const faces = await page.evaluate(async () =>
      (await Promise.all(['12px "Barlow"', 'bold 12px "Barlow Condensed"', '12px "JetBrains Mono"'].map((f) => document.fonts.load(f)))).map(
        (loaded) => loaded.filter((face) => face.status === 'loaded').length
      )
    );
    expect(faces.every((n) => n > 0)).toBe(true);
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--lv-bg').trim());
    expect(bg).toBe('#0d0d11');
    expect(errors).toEqual([]);
    await page.close();
  });
});
