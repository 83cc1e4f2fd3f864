/** `npm run bench`: peak memory of a POV upload of a 2 GB file in Chromium, against the file's size.
 * The file is sparse, with random blocks at its start, middle and end, in a temp folder. Memory is the
 * growth of every Chromium process (browser, renderer, network and the rest) over its idle figure: each
 * process's peak resident size is reset at idle and read after the upload, and the sum of those
 * growths is set against the largest sum of present sizes sampled during the upload; the larger one
 * is the figure. Chromium runs without a debugging protocol, which would keep copies of the reads.
 * The stand-in service hashes what it receives, so the run only counts when every byte arrived in
 * order. LORVEK_UPLOAD_BENCH_BYTES sets another size for a quick look. */
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, open, readdir, readFile, readlink, rm, statfs, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { build } from 'vite';
import { afterAll } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { CHROMIUM_FLAGS } from '../tests/harness/chromium';
import type { UploadRun } from './upload_page.svelte';
import { benchmark, must } from './verdict';

const GOAL_RATIO = 0.05;
const SIZE = Number(process.env.LORVEK_UPLOAD_BENCH_BYTES ?? 2 * 1024 ** 3);
const NAME = `POV upload peak memory at ${SIZE === 2 * 1024 ** 3 ? '2 GiB' : `${SIZE} bytes`}`;
const BLOCK = 1 << 20;

let dir = '';
let server: Server | undefined;
let browser: ChildProcess | undefined;

afterAll(async () => {
  if (browser && browser.exitCode === null && browser.signalCode === null) {
    const gone = new Promise((ok) => browser!.once('exit', ok));
    browser.kill('SIGTERM');
    await Promise.race([gone, new Promise((ok) => setTimeout(ok, 10_000))]);
    if (browser.exitCode === null && browser.signalCode === null) browser.kill('SIGKILL');
  }
  await new Promise((ok) => (server ? server.close(ok) : ok(undefined)));
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** Chromium's processes: those below `root` (its children, theirs, …) that run the browser's binary. */
async function descendants(root: number): Promise<number[]> {
  const parent = new Map<number, number>();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out: number[] = [];
  const walk = (p: number) => {
    for (const [c, pp] of parent) if (pp === p && !out.includes(c)) out.push(c), walk(c);
  };
  walk(root);
  const chromium: number[] = [];
  for (const pid of out) if (/chrom/.test(await readlinkOr(`/proc/${pid}/exe`))) chromium.push(pid);
  return chromium;
}

const readlinkOr = (path: string) => readlink(path).catch(() => '');

async function statusKb(pid: number, field: 'VmRSS' | 'VmHWM'): Promise<number | null> {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(await readFile(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

/** A loopback server: the bench page, the ranged reads of the file, and the service's three upload calls. */
interface Hooks {
  ready(): Promise<void>;
  result(r: UploadRun): void;
}

function startServer(pageDir: string, file: string, received: { bytes: number; sha: string }, hooks: Hooks): Promise<Server> {
  const s = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const json = (v: unknown) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(v));
    };
    if (req.method === 'GET' && url.pathname === '/ready') return void hooks.ready().then(() => json({}));
    if (req.method === 'POST' && url.pathname === '/result') {
      const parts: Buffer[] = [];
      req.on('data', (c: Buffer) => parts.push(c));
      req.on('end', () => {
        hooks.result(JSON.parse(Buffer.concat(parts).toString('utf8')) as UploadRun);
        json({});
      });
      return;
    }
    if (req.method === 'GET' && url.pathname === '/file') {
      const m = /^bytes=(\d+)-(\d+)$/.exec(String(req.headers.range));
      if (!m) return void res.writeHead(416).end();
      const [start, end] = [Number(m[1]), Math.min(Number(m[2]), SIZE - 1)];
      const body = Buffer.alloc(end - start + 1);
      return void open(file, 'r')
        .then((fh) => fh.read(body, 0, body.length, start).finally(() => fh.close()))
        .then(() => {
          res.writeHead(206, { 'content-length': body.length, 'content-range': `bytes ${start}-${end}/${SIZE}` });
          res.end(body);
        });
    }
    if (req.method === 'POST' && url.pathname === '/api/sessions/s1/videos/initiate') return json({ video_id: 'v1', upload_url: '/storage/up/v1' });
    if (req.method === 'POST' && url.pathname === '/api/sessions/s1/videos/v1/complete') return json({});
    if (req.method === 'POST' && url.pathname === '/storage/up/v1') {
      // The multipart body: the part's own bytes sit between the part head and the closing boundary.
      const boundary = /boundary=(.+)$/.exec(String(req.headers['content-type']))?.[1] ?? '';
      const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
      const hash = createHash('sha256');
      let head: Buffer | null = Buffer.alloc(0);
      let held = Buffer.alloc(0);
      req.on('data', (chunk: Buffer) => {
        if (head) {
          head = Buffer.concat([head, chunk]);
          const at = head.indexOf('\r\n\r\n');
          if (at < 0) return;
          chunk = head.subarray(at + 4);
          head = null;
        }
        // Keep back what could be the closing boundary.
        held = Buffer.concat([held, chunk]);
        if (held.length > tail.length) {
          const out = held.subarray(0, held.length - tail.length);
          hash.update(out);
          received.bytes += out.length;
          held = Buffer.from(held.subarray(held.length - tail.length));
        }
      });
      req.on('end', () => {
        received.sha = held.equals(tail) ? hash.digest('hex') : 'no closing boundary';
        json({});
      });
      return;
    }
    const path = join(pageDir, url.pathname === '/' ? 'index.html' : url.pathname.slice(1));
    readFile(path).then(
      (body) => {
        res.writeHead(200, { 'content-type': extname(path) === '.js' ? 'text/javascript' : 'text/html' });
        res.end(body);
      },
      () => res.writeHead(404).end()
    );
  });
  return new Promise((ok) => s.listen(0, '127.0.0.1', () => ok(s)));
}

benchmark('upload peak memory against the file size', [NAME], async (verdict) => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-upload-bench-'));
  // The file, and room for a browser that keeps the upload body on disk.
  const fs = await statfs(dir);
  const free = fs.bavail * fs.bsize;
  if (free < 3 * SIZE) {
    verdict.failed(NAME, `only ${(free / 1024 ** 3).toFixed(1)} GiB free in ${tmpdir()}`);
    return;
  }
  const file = join(dir, 'pov.mp4');
  const expected = createHash('sha256');
  {
    const fh = await open(file, 'w');
    await fh.truncate(SIZE);
    const blocks = new Map<number, Buffer>();
    for (const at of [0, Math.floor(SIZE / 2 / BLOCK) * BLOCK, SIZE - BLOCK]) blocks.set(at, randomBytes(BLOCK));
    for (const [at, b] of blocks) await fh.write(b, 0, b.length, at);
    await fh.close();
    const zero = Buffer.alloc(BLOCK);
    for (let at = 0; at < SIZE; at += BLOCK) expected.update(blocks.get(at) ?? zero);
  }
  const sha = expected.digest('hex');

  await build({
    configFile: false,
    logLevel: 'warn',
    plugins: [svelte({ compilerOptions: { runes: true } })],
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) }, conditions: ['browser'] },
    build: {
      outDir: join(dir, 'page'),
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      lib: { entry: fileURLToPath(new URL('./upload_page.svelte.ts', import.meta.url)), formats: ['es'], fileName: () => 'bench.js' }
    }
  });
  await writeFile(join(dir, 'page', 'index.html'), '<!doctype html><meta charset="utf-8"><script type="module" src="/bench.js"></script>');
  const received = { bytes: 0, sha: '' };
  const idle = new Map<number, number>();
  let sampledPeakKb = 0;
  let sampling = true;
  let sampler: Promise<void> = Promise.resolve();
  let began = 0;
  let finish: (r: UploadRun) => void = () => {};
  const finished = new Promise<UploadRun>((ok) => (finish = ok));
  const hooks: Hooks = {
    async ready() {
      // Idle: each Chromium process's peak is reset to its present size.
      for (const pid of await descendants(process.pid)) {
        const rss = await statusKb(pid, 'VmRSS');
        if (rss === null) continue;
        await writeFile(`/proc/${pid}/clear_refs`, '5').catch(() => undefined);
        idle.set(pid, rss);
      }
      // A second look on the side: the sum of the present sizes while the upload runs, over the
      // processes known at idle (a walk of /proc on every look would slow this event loop, which also
      // serves the reads and takes the upload). Processes started later count at the end, in full.
      sampler = (async () => {
        while (sampling) {
          let sum = 0;
          for (const [pid, was] of idle) sum += ((await statusKb(pid, 'VmRSS')) ?? was) - was;
          sampledPeakKb = Math.max(sampledPeakKb, sum);
          await new Promise((ok) => setTimeout(ok, 250));
        }
      })();
      began = Date.now();
    },
    result: (r) => finish(r)
  };
  server = await startServer(join(dir, 'page'), file, received, hooks);
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = spawn(process.env.CHROMIUM_PATH || '/usr/bin/chromium', [...CHROMIUM_FLAGS, `--user-data-dir=${join(dir, 'profile')}`, '--window-size=800,600', `${origin}/?size=${SIZE}`], {
    stdio: 'ignore'
  });
  const exited = new Promise<never>((_, fail) => browser!.once('exit', (code) => fail(new Error(`Chromium stopped (${code}) before the upload ended`))));
  const r = await Promise.race([finished, exited]);
  const seconds = (Date.now() - began) / 1000;
  sampling = false;
  await sampler;
  must(began !== 0, 'the page never asked to start');
  let growthKb = 0;
  const rows: string[] = [];
  for (const pid of await descendants(process.pid)) {
    const hwm = await statusKb(pid, 'VmHWM');
    if (hwm === null) continue;
    const grew = hwm - (idle.get(pid) ?? 0);
    growthKb += Math.max(0, grew);
    const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    const type = /--type=(\S+?)(\s|\0|$)/.exec(cmd)?.[1] ?? 'browser';
    const sub = /--utility-sub-type=(\S+?)(\s|\0|$)/.exec(cmd)?.[1];
    rows.push(`    ${type}${sub ? ` (${sub})` : ''} ${pid}: idle ${((idle.get(pid) ?? 0) / 1024).toFixed(0)} MiB, peak ${(hwm / 1024).toFixed(0)} MiB`);
  }
  const fileMiB = SIZE / 1024 ** 2;
  // A peak resident size is only brought up to date now and then, so a sampled sum above it wins.
  const peakMiB = Math.max(growthKb, sampledPeakKb) / 1024;
  process.stdout.write(
    [
      `POV upload of a ${fileMiB.toFixed(0)} MiB file in Chromium: ${r.ranges} ranged reads in ${r.readMs.toFixed(0)} ms (${r.inReadsMs.toFixed(0)} ms of it in the reads), ${seconds.toFixed(1)} s in all, ${received.bytes} bytes received, sha256 ${received.sha === sha ? 'matches' : 'DIFFERS'}`,
      ...rows,
      `  growth over idle: peaks summed over the processes ${(growthKb / 1024).toFixed(1)} MiB, largest sampled sum of present sizes ${(sampledPeakKb / 1024).toFixed(1)} MiB; the figure is the larger`
    ].join('\n') + '\n'
  );
  must(!r.error, `the upload failed: ${r.error}`);
  must(received.sha === sha, 'the bytes received differ from the file');
  verdict.goal(NAME, peakMiB, fileMiB, 'MiB', `ratio <= ${GOAL_RATIO}`, peakMiB / fileMiB <= GOAL_RATIO);
}, 600_000);
