/** `npm run bench`: a recording sent to the service the way the live stream sends it (8 MiB ranges
 * read from the file, appended at their offsets), against `curl --data-binary` of the same file to the
 * same loopback stand-in for the service, as a throughput ratio in one run. */
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync, closeSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll } from 'vitest';
import { ApiClient } from '$lib/shared/api/client';
import { LiveStreamController, type StreamCommands } from '$lib/desktop/live-stream/stream.svelte';
import { LiveStreamRegistry, StreamPathRegistry, UploadTracker } from '$lib/desktop/live-stream/registries.svelte';
import { benchmark, must } from './verdict';

const GOAL = 0.7;
const FILE_MIB = 128;
const RUNS = 3;
const NAME = 'live stream throughput, 128 MiB';
const SERVICE = new URL('../../../../tests/e2e/support/stream_service.mjs', import.meta.url).pathname;

const dir = mkdtempSync(join(tmpdir(), 'lorvek-stream-bench-'));
let service: ChildProcess | null = null;

afterAll(() => {
  if (service?.pid) process.kill(service.pid, 'SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sha = (p: string) => createHash('sha256').update(readFileSync(p)).digest('hex');

benchmark('live stream throughput against curl', [NAME], async (verdict) => {
  const file = join(dir, 'capture.mp4');
  const fd = openSync(file, 'w');
  const block = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < FILE_MIB; i++) writeSync(fd, randomFillSync(block));
  closeSync(fd);
  const size = FILE_MIB * 1024 * 1024;

  const store = join(dir, 'service');
  execFileSync('mkdir', ['-p', store]);
  const port = await freePort();
  service = spawn('node', [SERVICE, String(port), store], { stdio: 'ignore' });
  for (let i = 0; i < 200 && !existsSync(join(store, 'ready')); i++) await new Promise((r) => setTimeout(r, 50));
  must(existsSync(join(store, 'ready')), 'the stand-in service did not start within 10 s');
  const base = `http://127.0.0.1:${port}`;
  const client = new ApiClient({ baseUrl: base });
  const initiate = async () => (await client.post<{ video_id: string }>('/api/sessions/s1/videos/initiate', { file_size: 0, origin: 'stream' })).video_id;

  const handle = await open(file, 'r');
  const commands = {
    read_stream_range: async (_p: string, _v: string, offset: number, len: number) => {
      const buf = new Uint8Array(len);
      const { bytesRead } = await handle.read(buf, 0, len, offset);
      return buf.buffer.slice(0, bytesRead);
    },
    clear_recording_stream: async () => null,
    mark_recording_stream: async () => null,
    log_timeline_event: async () => undefined
  } as unknown as StreamCommands;
  const ctl = new LiveStreamController({
    client: { get: (p) => client.get(p), post: (p, b) => client.post(p, b), appendPart: (sid, vid, off, bytes, extra) => {
      const q = new URLSearchParams([['offset', String(off)], ...extra.map(([k, v]) => [k, String(v)] as [string, string])]);
      return client.postBytes(`/api/sessions/${sid}/videos/${vid}/parts?${q}`, bytes);
    } },
    commands,
    paths: new StreamPathRegistry(),
    streams: new LiveStreamRegistry(),
    tracker: new UploadTracker(),
    recorder: () => ({ recording: false, run: 0 }),
    targetSessionId: () => null,
    retarget: async () => null,
    clockOffset: () => null,
    outputDir: () => null,
    toast: () => undefined,
    now: () => Date.now(),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms))
  });

  const streamMs: number[] = [];
  const curlMs: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const vid = await initiate();
    let t = performance.now();
    const r = await ctl.resumeOne({ file_path: file, video_id: vid, session_id: 's1', size, fragmented: true, live: false });
    streamMs.push(performance.now() - t);
    must(r.kind === 'completed' && r.sent === size, `run ${run + 1}: the stream ended ${JSON.stringify(r)}`);
    must(sha(join(store, `${vid}.bin`)) === sha(file), `run ${run + 1}: the service holds other bytes than the file`);

    const cv = await initiate();
    t = performance.now();
    execFileSync('curl', ['-sS', '-o', '/dev/null', '-H', 'content-type: application/octet-stream', '--data-binary', `@${file}`, `${base}/api/sessions/s1/videos/${cv}/parts?offset=0`], { timeout: 120_000 });
    curlMs.push(performance.now() - t);
    must(sha(join(store, `${cv}.bin`)) === sha(file), `run ${run + 1}: curl's upload holds other bytes than the file`);
  }
  await handle.close();
  const mbps = (ms: number) => (size / 1e6 / (ms / 1000)).toFixed(1);
  const s = median(streamMs);
  const c = median(curlMs);
  const ratio = c / s;
  process.stdout.write(
    [
      `live stream → loopback service, ${FILE_MIB} MiB file, medians of ${RUNS}:`,
      `  stream (8 MiB ranges): ${s.toFixed(0)} ms, ${mbps(s)} MB/s`,
      `  curl --data-binary:    ${c.toFixed(0)} ms, ${mbps(c)} MB/s`,
      `  ratio stream / curl throughput ${ratio.toFixed(2)}; goal ≥ ${GOAL}`
    ].join('\n') + '\n'
  );
  verdict.goal(NAME, size / 1e6 / (s / 1000), size / 1e6 / (c / 1000), 'MB/s', `ratio >= ${GOAL}`, ratio >= GOAL);
});
