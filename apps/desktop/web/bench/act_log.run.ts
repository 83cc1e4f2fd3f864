/** `npm run bench`: the ACT log reader on a 50 MB synthetic raid night, against a naive
 * split-and-switch parser, each run in fresh Node processes: throughput (medians of 3, one run
 * alternating both) and peak resident memory against the text's size. */
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll } from 'vitest';
import { benchmark, must, sized } from './verdict';

const MB = sized(50, 2);
const SPEEDUP_GOAL = 1.5;
const THROUGHPUT_GOAL = 100; // MB/s
const MEMORY_GOAL = 3;
const SPEED = 'ACT log reader throughput, 50 MB night';
const MEMORY = 'ACT log reader peak memory, 50 MB night';

let dir = '';
afterAll(async () => {
  if (dir) await rm(dir, { recursive: true, force: true });
});

function child(script: string, mode: string): Record<string, number> {
  const out = execFileSync(process.execPath, ['--max-old-space-size=4096', '--expose-gc', script, mode, String(MB)], { encoding: 'utf8', timeout: 240_000 });
  return JSON.parse(out.trim().split('\n').pop()!);
}

benchmark('ACT log reader throughput and peak memory', [SPEED, MEMORY], async (verdict) => {
  dir = await mkdtemp(join(tmpdir(), 'lorvek-act-bench-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    resolve: { alias: { $lib: fileURLToPath(new URL('../src/lib', import.meta.url)) } },
    build: {
      outDir: dir,
      ssr: fileURLToPath(new URL('./act_log_child.ts', import.meta.url)),
      target: 'node20',
      minify: false,
      rollupOptions: { output: { entryFileNames: 'child.mjs' } }
    }
  });
  const script = join(dir, 'child.mjs');
  const speed = child(script, 'speed');
  const textOnly = child(script, 'text');
  const parsed = child(script, 'parse');
  const naive = child(script, 'naive');

  const bytes = MB * 1_000_000;
  const mbps = bytes / 1e6 / (speed.ours_ms / 1000);
  const ratio = speed.naive_ms / speed.ours_ms;
  const textBytes = speed.chars; // one byte per character: the synthetic text is ASCII
  const peakOwn = (parsed.max_rss_bytes - textOnly.max_rss_bytes) / textBytes;
  const peakWhole = parsed.max_rss_bytes / textBytes;
  const lines = [
    `ACT log reader on a ${MB} MB synthetic night (${speed.fights} fights, ${parsed.markers} markers, ${parsed.sync_points} sync points)`,
    `  reader ${speed.ours_ms.toFixed(0)} ms (${mbps.toFixed(0)} MB/s); naive split-and-switch ${speed.naive_ms.toFixed(0)} ms; ${ratio.toFixed(2)}× faster`,
    `  goal ≥ ${SPEEDUP_GOAL}× and ≥ ${THROUGHPUT_GOAL} MB/s`,
    `  peak resident: text alone ${(textOnly.max_rss_bytes / 1e6).toFixed(0)} MB, text + reader ${(parsed.max_rss_bytes / 1e6).toFixed(0)} MB, text + naive ${(naive.max_rss_bytes / 1e6).toFixed(0)} MB`,
    `  reader's peak over the text alone: ${peakOwn.toFixed(2)}× the text; whole process: ${peakWhole.toFixed(2)}× the text; goal ≤ ${MEMORY_GOAL}× (reader's own)`
  ];
  process.stdout.write(lines.join('\n') + '\n');
  must(speed.fights > 0 && parsed.fights === speed.fights, `the reader found ${speed.fights} fights timed and ${parsed.fights} measured`);
  must(naive.records > 0, 'the naive parser read no record');
  verdict.goal(SPEED, mbps, bytes / 1e6 / (speed.naive_ms / 1000), 'MB/s', `ratio >= ${SPEEDUP_GOAL} and >= ${THROUGHPUT_GOAL} MB/s`, ratio >= SPEEDUP_GOAL && mbps >= THROUGHPUT_GOAL);
  if (!(parsed.max_rss_bytes > textOnly.max_rss_bytes)) verdict.failed(MEMORY, 'the reader\'s process peaked no higher than the text alone');
  else verdict.goal(MEMORY, (parsed.max_rss_bytes - textOnly.max_rss_bytes) / 1e6, textBytes / 1e6, 'MB', `ratio <= ${MEMORY_GOAL}`, peakOwn <= MEMORY_GOAL);
});
