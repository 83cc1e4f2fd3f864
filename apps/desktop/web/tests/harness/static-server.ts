/**
 * Serves the built app (build/) on a loopback port, the way the program's asset table does: a file
 * that exists is served with its MIME type, every other path falls back to index.html.
 *
 *   const app = await serveBuild();           // { origin, close }
 *   await page.goto(app.origin + '/settings');
 *   await app.close();
 *
 * The server stops by itself after `maxLifetimeMs` (default 5 min) so a crashed test never leaves it
 * running.
 */
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BUILD_DIR = resolve(fileURLToPath(new URL('../../build', import.meta.url)));

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.mp4': 'video/mp4',
  '.webm': 'video/webm',
  '.mkv': 'video/x-matroska'
};

export interface ServedApp {
  origin: string;
  close(): Promise<void>;
}

export async function serveBuild(opts: { root?: string; maxLifetimeMs?: number } = {}): Promise<ServedApp> {
  const root = opts.root ?? BUILD_DIR;
  const index = join(root, 'index.html');
  await stat(index).catch(() => {
    throw new Error(`no built app at ${root}: run "npm run build" first`);
  });
  const server: Server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
      const file = resolve(root, rel);
      let target = index;
      if (file.startsWith(root + sep)) {
        const s = await stat(file).catch(() => null);
        if (s?.isFile()) target = file;
      }
      const body = await readFile(target);
      res.writeHead(200, { 'content-type': MIME[extname(target)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok());
  });
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('static server has no port');
  const timer = setTimeout(() => void close(), opts.maxLifetimeMs ?? 5 * 60_000);
  timer.unref();
  let closed: Promise<void> | null = null;
  function close(): Promise<void> {
    clearTimeout(timer);
    closed ??= new Promise<void>((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    });
    return closed;
  }
  return { origin: `http://127.0.0.1:${addr.port}`, close };
}
