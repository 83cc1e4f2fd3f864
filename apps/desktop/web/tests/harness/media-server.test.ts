import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installFakeBridge, uninstallFakeBridge } from './fake-bridge';
import { startMediaServer, type MediaServer } from './media-server';

let dir: string;
let media: MediaServer;
let file: string;
const BYTES = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 256));

beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-media-server-'));
  file = join(dir, 'clip one.webm');
  await writeFile(file, BYTES);
  media = await startMediaServer();
  media.add(file);
});
afterAll(async () => {
  await media?.close();
  await rm(dir, { recursive: true, force: true });
});

describe('media server', () => {
  it.each([
    ['bytes=0-99', 206, 'bytes 0-99/1000', [0, 100]],
    ['bytes=990-', 206, 'bytes 990-999/1000', [990, 1000]],
    ['bytes=-10', 206, 'bytes 990-999/1000', [990, 1000]],
    ['bytes=900-5000', 206, 'bytes 900-999/1000', [900, 1000]],
    ['bytes=1000-', 416, 'bytes */1000', null],
    [null, 200, null, [0, 1000]]
  ])('Range %s → %i', async (range, status, contentRange, slice) => {
    const res = await fetch(media.urlFor(file), { headers: range ? { range } : {} });
    expect(res.status).toBe(status);
    expect(res.headers.get('content-range')).toBe(contentRange);
    expect(res.headers.get('accept-ranges')).toBe('bytes');
    const body = Buffer.from(await res.arrayBuffer());
    if (slice) expect(body.equals(BYTES.subarray(slice[0], slice[1]))).toBe(true);
  });

  it('serves only added files, at the address the fake bridge hands out for their path', async () => {
    const unknown = await fetch(media.urlFor(join(dir, 'other.webm')));
    expect(unknown.status).toBe(404);
    installFakeBridge({}, { mediaOrigin: media.origin });
    try {
      const bridge = (globalThis as unknown as { window: { __lorvek: { convertFileSrc(p: string): string } } }).window.__lorvek;
      const url = bridge.convertFileSrc(file);
      expect(url).toBe(media.add(file));
      expect((await fetch(url)).status).toBe(200);
    } finally {
      uninstallFakeBridge();
    }
  });
});
