/**
 * Builds one module of the interface's code into a bare page and serves it on loopback, for
 * browser tests of code below the screens (local mode's storage in real IndexedDB, say). Every
 * page opened at `origin` shares one IndexedDB, as two windows of the program do.
 *
 *   const served = await serveModulePage(new URL('./pages/local-store-page.ts', import.meta.url));
 *   await page.goto(served.origin + '/index.html');
 *   await served.close();
 */
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { serveBuild } from './static-server';

export interface ServedModulePage {
  origin: string;
  close(): Promise<void>;
}

export async function serveModulePage(entry: URL): Promise<ServedModulePage> {
  const dir = await mkdtemp(join(tmpdir(), 'lorvek-module-page-'));
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      resolve: { alias: { $lib: fileURLToPath(new URL('../../src/lib', import.meta.url)) } },
      build: {
        outDir: dir,
        emptyOutDir: false,
        target: 'es2022',
        minify: false,
        lib: { entry: fileURLToPath(entry), formats: ['es'], fileName: () => 'page.js' }
      }
    });
    await writeFile(join(dir, 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/page.js"></script>');
    const app = await serveBuild({ root: dir });
    return {
      origin: app.origin,
      async close() {
        await app.close();
        await rm(dir, { recursive: true, force: true });
      }
    };
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
}
