/** `npm run bench`: the arena replay with 80,000 position samples in Chromium, per frame, against
 * the same tokens standing still, in the same run. */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { build } from 'vite';
import { afterAll, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';
import type { ArenaResult } from './arena_page.svelte';

const GOAL_RATIO = 1.5;
const SAMPLES = 80_000;
let dir = '';
let app: ServedApp | undefined;
let browser: LaunchedChromium | undefined;

afterAll(async () => {
  await browser?.close();
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

it('arena with many position samples', { timeout: 300_000 }, async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-bench-'));
  // The page holds a Svelte component, so it is built with the Svelte plugin.
  await build({
    configFile: false,
    logLevel: 'warn',
    plugins: [svelte({ compilerOptions: { runes: true } })],
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) }, conditions: ['browser'] },
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      lib: { entry: fileURLToPath(new URL('./arena_page.svelte.ts', import.meta.url)), formats: ['es'], fileName: () => 'bench.js' }
    }
  });
  await writeFile(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/bench.js"></script>');
  [app, browser] = await Promise.all([serveBuild({ root: dir }), launchChromium()]);
  const page = await browser.newPage();
  await page.goto(`${app.origin}/index.html`);
  await page.waitForFunction(() => '__arenaBench' in globalThis);
  const r = (await page.evaluate(
    (n) => (globalThis as unknown as { __arenaBench: (n: number, frames: number) => Promise<unknown> }).__arenaBench(n, 120),
    SAMPLES
  )) as ArenaResult;
  const ratio = r.movingMs / r.staticMs;
  process.stdout.write(
    [
      `arena replay with ${r.samples} position samples in Chromium (median of ${r.frames} frames, ms, layout included)`,
      `  moving: ${r.movingMs.toFixed(2)}; static tokens: ${r.staticMs.toFixed(2)}; ratio ${ratio.toFixed(2)}; goal ≤ ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'MISSED'}`
    ].join('\n') + '\n'
  );
  expect(r.samples).toBe(SAMPLES);
});
