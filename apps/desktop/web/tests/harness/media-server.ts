/**
 * Serves media files on a loopback port the way a browser needs them to play and seek: byte ranges
 * (206 with Content-Range, 416 past the end), HEAD, and CORS for any origin.
 *
 *   const media = await startMediaServer();              // { origin, close }
 *   const url = media.add('/tmp/x/pov-a.webm');          // an address for one file
 *   media.urlFor('/tmp/x/pov-a.webm')                    // the same address, without adding
 *   media.requests                                       // { path, range } per request
 *   await media.close();
 *
 * Only files that were added are served; everything else is 404. Files are read afresh on every
 * request, so a file that grows is served at its current size. The server closes itself after
 * `maxLifetimeMs` (default 5 min).
 */
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { extname } from 'node:path';

const TYPES: Record<string, string> = {
  '.mp4': 'video/mp4',
  '.m4s': 'video/iso.segment',
  '.webm': 'video/webm',
  '.mkv': 'video/x-matroska',
  '.mov': 'video/quicktime',
  '.ts': 'video/mp2t',
  '.m3u8': 'application/vnd.apple.mpegurl'
};

export interface MediaServer {
  origin: string;
  requests: { path: string; range: string | null }[];
  add(file: string): string;
  urlFor(file: string): string;
  close(): Promise<void>;
}

/** "bytes=a-b", "bytes=a-" or "bytes=-n" against a size; null when unsatisfiable, undefined when absent. */
export function parseRange(header: string | undefined, size: number): { start: number; end: number } | null | undefined {
  if (!header) return undefined;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start: number;
  let end: number;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return null;
    start = Math.max(0, size - n);
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start >= size || end < start) return null;
  return { start, end };
}

export async function startMediaServer(opts: { maxLifetimeMs?: number } = {}): Promise<MediaServer> {
  const files = new Map<string, string>();
  const requests: MediaServer['requests'] = [];
  const keyOf = (file: string) => '/media/' + encodeURIComponent(file);
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'range',
    'access-control-expose-headers': 'content-range, content-length, accept-ranges'
  };

  const server: Server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    requests.push({ path, range: (req.headers.range as string | undefined) ?? null });
    if (req.method === 'OPTIONS') return void res.writeHead(204, { ...cors, 'access-control-allow-methods': 'GET, HEAD' }).end();
    const file = files.get(path);
    const info = file ? await stat(file).catch(() => null) : null;
    if (!file || !info?.isFile()) return void res.writeHead(404, cors).end();
    const size = info.size;
    const type = TYPES[extname(file).toLowerCase()] ?? 'application/octet-stream';
    const range = parseRange(req.headers.range as string | undefined, size);
    const head = req.method === 'HEAD';
    const base = { ...cors, 'content-type': type, 'accept-ranges': 'bytes', 'cache-control': 'no-store' };
    if (range === null) return void res.writeHead(416, { ...base, 'content-range': `bytes */${size}` }).end();
    const { start, end } = range ?? { start: 0, end: size - 1 };
    const headers: Record<string, string> = { ...base, 'content-length': String(Math.max(0, end - start + 1)) };
    if (range) headers['content-range'] = `bytes ${start}-${end}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    if (head || size === 0) return void res.end();
    const stream = createReadStream(file, { start, end });
    stream.on('error', () => res.destroy());
    res.on('close', () => stream.destroy());
    stream.pipe(res);
  });
  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok());
  });
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('media server has no port');
  const origin = `http://127.0.0.1:${addr.port}`;
  let closed: Promise<void> | null = null;
  const close = (): Promise<void> => {
    clearTimeout(timer);
    closed ??= new Promise<void>((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    });
    return closed;
  };
  const timer = setTimeout(() => void close(), opts.maxLifetimeMs ?? 5 * 60_000);
  timer.unref();
  return {
    origin,
    requests,
    add(file) {
      files.set(keyOf(file), file);
      return origin + keyOf(file);
    },
    urlFor: (file) => origin + keyOf(file),
    close
  };
}
