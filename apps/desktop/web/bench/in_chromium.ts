/** Builds one benchmark page module, serves it on loopback and opens it in Chromium; the page
 * publishes its entry function on `globalThis` under the given name. Pages that mount Svelte
 * components are built with the Svelte plugin and Svelte's browser build. */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte as sveltePlugin } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import type { Page } from 'playwright-core';
import { build } from 'vite';
import { launchChromium, type LaunchedChromium } from '../tests/harness/chromium';
import { serveBuild, type ServedApp } from '../tests/harness/static-server';

export interface BenchPage {
  page: Page;
  close(): Promise<void>;
}

export interface BenchPageOptions {
  svelte?: boolean;
  /** Also build the app's stylesheet (Tailwind) into the page, as the app itself loads it. */
  appStyles?: boolean;
}

export async function open_bench_page(entry: URL, globalName: string, options: BenchPageOptions = {}): Promise<BenchPage> {
  const dir = await mkdtemp(join(tmpdir(), 'lorvek-bench-'));
  let app: ServedApp | undefined;
  let browser: LaunchedChromium | undefined;
  const close = async () => {
    await browser?.close();
    await app?.close();
    await rm(dir, { recursive: true, force: true });
  };
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      plugins: [...(options.appStyles ? [tailwindcss()] : []), ...(options.svelte ? [sveltePlugin({ compilerOptions: { runes: true } })] : [])],
      resolve: {
        alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) },
        ...(options.svelte ? { conditions: ['browser'] } : {})
      },
      build: {
        outDir: dir,
        emptyOutDir: false,
        target: 'es2022',
        minify: true,
        cssCodeSplit: false,
        lib: { entry: fileURLToPath(entry), formats: ['es'], fileName: () => 'bench.js', cssFileName: 'bench' }
      }
    });
    const styles = options.appStyles ? '<link rel="stylesheet" href="/bench.css">' : '';
    await writeFile(join(dir, 'index.html'), `<!doctype html><meta charset="utf-8">${styles}<script type="module" src="/bench.js"></script>`);
    app = await serveBuild({ root: dir });
    browser = await launchChromium();
    const page = await browser.newPage();
    await page.goto(`${app.origin}/index.html`);
    await page.waitForFunction((name) => name in globalThis, globalName);
    return { page, close };
  } catch (err) {
    await close();
    throw err;
  }
}
