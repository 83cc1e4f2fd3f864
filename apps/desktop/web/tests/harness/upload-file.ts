/**
 * The back end's `upload_file` and `cancel_upload` for Chromium tests: the page calls them through
 * the fake bridge, which hands them to this Node side, and the file really is streamed from disk to
 * the address (a multipart body with one file field, or the raw bytes), with progress events sent
 * into the page as the bytes leave. Requests to the built app's service address go to the fake
 * service, as `routeServiceTo` does for the page's own requests.
 *   await exposeUploadFile(page, svc.url);   // before page.goto
 * `send_stream_part` is answered the same way: the range of the file as it is now, as the raw body of
 * a POST (nothing sent for a range past its end). A path set in `streamFiles` is read from there
 * instead of the disk, for tests whose capture exists only in the fake bridge's replies.
 */
import { createReadStream } from 'node:fs';
import { open, stat } from 'node:fs/promises';
import { request as httpRequest, type ClientRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { randomBytes } from 'node:crypto';
import type { Page } from 'playwright-core';
import { BUILT_SERVICE_URL } from './chromium';

const REPLY_LIMIT = 64 * 1024;
const PROGRESS_EVERY_MS = 100;

interface UploadArgs {
  uploadId: string;
  filePath: string;
  url: string;
  method: string;
  body: string;
  headers?: Record<string, string> | null;
  fieldName?: string | null;
  fileName?: string | null;
  contentType?: string | null;
}

export const streamFiles = new Map<string, Uint8Array>();

interface StreamPartArgs {
  uploadId: string;
  filePath: string;
  videoId?: string | null;
  offset: number;
  len: number;
  url: string;
  headers?: Record<string, string> | null;
}

async function rangeOf(path: string, offset: number, len: number): Promise<Buffer> {
  const held = streamFiles.get(path);
  if (held) return Buffer.from(held.subarray(offset, offset + len));
  const f = await open(path, 'r').catch(() => null);
  if (!f) throw `Failed to open ${path}: No such file or directory`;
  try {
    const size = (await f.stat()).size;
    const n = Math.max(0, Math.min(len, size - offset));
    const buf = Buffer.alloc(n);
    if (n > 0) await f.read(buf, 0, n, offset);
    return buf;
  } finally {
    await f.close();
  }
}

export async function exposeUploadFile(page: Page, serviceUrl?: string, serviceBase: string = BUILT_SERVICE_URL): Promise<void> {
  const running = new Map<string, ClientRequest>();
  const emit = (payload: { uploadId: string; sent: number; total: number }) =>
    page.evaluate((p) => window.__lorvekFake?.emit('upload-progress', p), payload).catch(() => undefined);

  await page.exposeBinding('__lorvekHarness_cancel_upload', (_source, args: { uploadId: string }) => {
    const req = running.get(args.uploadId);
    if (!req) return false;
    req.destroy(new Error('Upload cancelled'));
    return true;
  });

  await page.exposeBinding('__lorvekHarness_send_stream_part', async (_source, args: StreamPartArgs) => {
    let target = new URL(args.url);
    if (target.protocol !== 'http:' && target.protocol !== 'https:') throw `Uploads go over http or https only, not ${target.protocol.slice(0, -1)}`;
    if (serviceUrl && target.origin === new URL(serviceBase).origin) target = new URL(serviceUrl.replace(/\/+$/, '') + target.pathname + target.search);
    const body = await rangeOf(args.filePath, args.offset, args.len);
    if (body.length === 0) return { status: 0, statusText: '', text: '', bytes: 0 };
    const res = await fetch(target, { method: 'POST', headers: { ...(args.headers ?? {}), 'Content-Type': 'application/octet-stream' }, body: new Uint8Array(body) });
    return { status: res.status, statusText: res.statusText, text: (await res.text()).slice(0, REPLY_LIMIT), bytes: body.length };
  });

  await page.exposeBinding('__lorvekHarness_upload_file', async (_source, args: UploadArgs) => {
    if (args.method !== 'POST' && args.method !== 'PUT') throw `Uploads are sent with POST or PUT, not ${args.method}`;
    if (args.body !== 'multipart' && args.body !== 'raw') throw `An upload's body is multipart or raw, not ${args.body}`;
    let target = new URL(args.url);
    if (target.protocol !== 'http:' && target.protocol !== 'https:') throw `Uploads go over http or https only, not ${target.protocol.slice(0, -1)}`;
    if (target.username || target.password) throw 'The upload address must not carry a user name or password';
    if (running.has(args.uploadId)) throw `An upload with the id ${args.uploadId} is already running`;
    if (serviceUrl && target.origin === new URL(serviceBase).origin) target = new URL(serviceUrl.replace(/\/+$/, '') + target.pathname + target.search);
    const info = await stat(args.filePath).catch(() => null);
    if (!info?.isFile()) throw 'Selected path is not a file.';
    const size = info.size;

    const headers: Record<string, string | number> = { ...(args.headers ?? {}) };
    let head = Buffer.alloc(0);
    let tail = Buffer.alloc(0);
    if (args.body === 'multipart') {
      const boundary = '------------------------' + randomBytes(12).toString('hex');
      const name = args.fileName ?? args.filePath.split('/').pop()!;
      head = Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="${args.fieldName ?? 'file'}"; filename="${name}"\r\n` +
          `Content-Type: ${args.contentType ?? 'application/octet-stream'}\r\n\r\n`
      );
      tail = Buffer.from(`\r\n--${boundary}--\r\n`);
      headers['Content-Type'] = `multipart/form-data; boundary=${boundary}`;
    } else if (args.contentType && !Object.keys(headers).some((k) => k.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = args.contentType;
    }
    headers['Content-Length'] = head.length + size + tail.length;

    let sent = 0;
    let last = 0;
    let pending: Promise<unknown> = Promise.resolve();
    const progress = (final: boolean) => {
      const now = Date.now();
      if (!final && now - last < PROGRESS_EVERY_MS) return;
      last = now;
      const p = { uploadId: args.uploadId, sent, total: size };
      pending = pending.then(() => emit(p));
    };

    return await new Promise<{ status: number; statusText: string; text: string }>((resolve, reject) => {
      const send = target.protocol === 'https:' ? httpsRequest : httpRequest;
      const req = send(target, { method: args.method, headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c: string) => {
          if (text.length < REPLY_LIMIT) text += c.slice(0, REPLY_LIMIT - text.length);
        });
        res.on('end', () => {
          running.delete(args.uploadId);
          void pending.then(() => resolve({ status: res.statusCode ?? 0, statusText: res.statusMessage ?? '', text }));
        });
      });
      running.set(args.uploadId, req);
      req.on('error', (e) => {
        running.delete(args.uploadId);
        reject(e.message === 'Upload cancelled' ? 'Upload cancelled' : `Upload failed: no reply from ${target.origin}${target.pathname}: ${e.message}`);
      });
      req.write(head);
      const file = createReadStream(args.filePath, { start: 0, end: Math.max(0, size - 1), highWaterMark: 512 * 1024 });
      if (size === 0) file.destroy();
      file.on('data', (chunk) => {
        const ok = req.write(chunk);
        sent += chunk.length;
        progress(sent === size);
        if (!ok) {
          file.pause();
          req.once('drain', () => file.resume());
        }
      });
      file.on('error', (e) => req.destroy(e));
      file.on('close', () => {
        if (sent === size) req.end(tail);
      });
    });
  });
}
