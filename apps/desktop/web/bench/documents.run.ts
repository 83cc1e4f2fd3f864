/** `npm run bench`: the documents' line diff against jsdiff on the same texts, a 50,000-line diff's
 * time and memory, rendering realistic 10 KB, 100 KB and 1 MB bodies through the whole document
 * chain (parse, sanitise, document pass, outline, time cues) against markdown-it rendering the same
 * bodies, and the longest task on the page's thread while the reader opens the 1 MB body in
 * Chromium. With LORVEK_BENCH_SHORT=1 it runs tiny sizes and judges no goal. */
import MarkdownIt from 'markdown-it';
import { afterAll } from 'vitest';
import { diffLines } from 'diff';
import { diff_lines } from '../src/lib/documents/line-diff';
import { document_timestamps, heading_outline, render_document } from '../src/lib/documents/markdown';
import type { OpenResult } from './documents_page';
import { open_bench_page, type BenchPage } from './in_chromium';
import { benchmark, must } from './verdict';

const SHORT = process.env.LORVEK_BENCH_SHORT === '1';
const DIFF_GOAL = 1.5;
const RENDER_GOAL = 2;
const MB_GOAL_MS = 1000;
const TASK_GOAL_MS = 50;
const DIFF = 'line diff, 5,000 lines, 5 % edits';
const SIZES: [string, number][] = SHORT ? [['10 KB', 2_000], ['100 KB', 4_000], ['1 MB', 8_000]] : [['10 KB', 10_000], ['100 KB', 100_000], ['1 MB', 1_000_000]];
const RENDER = (size: string) => `document render, ${size} body, against markdown-it`;
const MB = 'document render, 1 MB body, time';
const TASK = 'reader opening a 1 MB body, longest task on the page thread';
const RICH = 'rich view opening a 1 MB body, longest task on the page thread';
const judged = (met: boolean) => SHORT || met;
const goalText = (text: string) => (SHORT ? `${text} (short run, not judged)` : text);
let opened: BenchPage | undefined;
afterAll(async () => opened?.close());

function seeded(seed: number) {
  let s = seed;
  return () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
}

function texts(lines: number, editShare: number, seed: number): [string, string] {
  const rand = seeded(seed);
  const old = Array.from({ length: lines }, (_, i) => `Line ${i}: ${rand().toString(36).slice(2, 10)} assignments and timings`);
  const next = old.map((l) => (rand() < editShare ? `${l} (edited)` : l));
  return [old.join('\n'), next.join('\n')];
}

/** Medians of two functions run in turns, so a busy machine weighs on both alike. */
function paired(first: () => unknown, second: () => unknown, runs: number): [number, number] {
  const a: number[] = [];
  const b: number[] = [];
  // Untimed turns first, so that neither figure carries the other's compiling and warming.
  for (let i = 0; i < 2; i++) {
    first();
    second();
  }
  for (let i = 0; i < runs; i++) {
    let t = performance.now();
    first();
    a.push(performance.now() - t);
    t = performance.now();
    second();
    b.push(performance.now() - t);
  }
  const mid = (xs: number[]) => xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  return [mid(a), mid(b)];
}

function body_of(bytes: number): string {
  const rand = seeded(3);
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const block =
      i % 5 === 0
        ? `## Phase ${i} — setup\n\n`
        : i % 5 === 1
          ? `| Mechanic | Aki | Bo |\n| --- | --- | --- |\n| Tower ${i} | N | S |\n| Spread | **1** | _2_ |\n\n`
          : i % 5 === 2
            ? `- First at 0:${String(i % 60).padStart(2, '0')}\n- Then [link](https://example.com/${i})\n- \`code ${i}\`\n\n`
            : `Paragraph ${i} with *emphasis*, ~~strike~~ and ${rand().toString(36)} words to read through.\n\n`;
    parts.push(block);
    size += block.length;
  }
  return parts.join('');
}

const count = (text: string, what: string) => text.split(what).length - 1;

benchmark('documents: line diff and rendering', [DIFF, ...SIZES.map(([n]) => RENDER(n)), MB, TASK, RICH], async (verdict) => {
  const lines: string[] = ['documents (medians, ms)'];

  const [a, b] = texts(SHORT ? 500 : 5_000, 0.05, 1);
  const [ours, theirs] = paired(() => diff_lines(a, b), () => diffLines(a, b), 5);
  const diffRatio = ours / theirs;
  lines.push(`  line diff, 5,000 lines, 5 % edits: ours ${ours.toFixed(2)}, jsdiff diffLines ${theirs.toFixed(2)}, ratio ${diffRatio.toFixed(2)}, goal ≤ ${DIFF_GOAL}`);
  // Every edit is in place, so a right diff adds exactly the lines that differ.
  const bLines = b.split('\n');
  const edited = a.split('\n').filter((l, i) => l !== bLines[i]).length;
  const added = diff_lines(a, b).filter((l) => l.sign === '+').length;
  if (edited === 0 || added !== edited) verdict.failed(DIFF, `the diff added ${added} lines where ${edited} were edited`);
  else verdict.goal(DIFF, ours, theirs, 'ms', goalText(`ratio <= ${DIFF_GOAL}`), judged(diffRatio <= DIFF_GOAL));

  const BIG = SHORT ? 2_000 : 50_000;
  const [bigA, bigB] = texts(BIG, 0.05, 2);
  const heapBefore = process.memoryUsage().heapUsed;
  const t = performance.now();
  const big = diff_lines(bigA, bigB);
  const bigMs = performance.now() - t;
  const heapMb = (process.memoryUsage().heapUsed - heapBefore) / 1e6;
  lines.push(`  line diff, 50,000 lines, 5 % edits: ${bigMs.toFixed(0)} ms, heap growth ${heapMb.toFixed(1)} MB, ${big.length} lines out`);
  const [farA, farB] = [texts(BIG, 0, 4)[0], texts(BIG, 0, 5)[0]];
  const t2 = performance.now();
  diff_lines(farA, farB);
  lines.push(`  line diff, 50,000 lines against 50,000 others (the edit bound): ${(performance.now() - t2).toFixed(0)} ms`);

  // The path users run: the whole document chain with the outline and the time cues, as the
  // reader's worker runs it; markdown-it alone is the fast renderer it is held against.
  const fast = new MarkdownIt('default', { linkify: true });
  const ours_render = (body: string) => {
    render_document(body, undefined, false, true);
    heading_outline(body);
    document_timestamps(body);
  };
  let mbBody = '';
  for (const [size, bytes] of SIZES) {
    const body = body_of(bytes);
    if (size === '1 MB') mbBody = body;
    const [rendered, plain] = paired(() => ours_render(body), () => fast.render(body), bytes >= 1_000_000 ? 5 : 11);
    const ratio = rendered / plain;
    lines.push(`  render ${size} (${body.length} characters): document chain ${rendered.toFixed(1)}, markdown-it ${plain.toFixed(1)}, ratio ${ratio.toFixed(2)}, goal ≤ ${RENDER_GOAL}`);
    const out = render_document(body, undefined, false, true);
    const html = out.pieces.map((p) => p.html).join('');
    const tables = count(fast.render(body), '<table');
    if (out.fallback || tables === 0 || count(html, '<table') !== tables) verdict.failed(RENDER(size), `the document chain drew ${count(html, '<table')} of ${tables} tables (${out.fallback ?? 'formatted'})`);
    else verdict.goal(RENDER(size), rendered, plain, 'ms', goalText(`ratio <= ${RENDER_GOAL}`), judged(ratio <= RENDER_GOAL));
    if (size === '1 MB') verdict.goal(MB, rendered, plain, 'ms', goalText(`figure <= ${MB_GOAL_MS} ms`), judged(rendered <= MB_GOAL_MS));
  }

  // The app's stylesheet and the reader's own rules, so the text is laid out as the app lays it out.
  opened = await open_bench_page(new URL('./documents_page.ts', import.meta.url), '__openDocument', { svelte: true, appStyles: true });
  const { page } = opened;
  type Page = { __holdDocument: (b: string) => void; __openDocument: () => Promise<OpenResult>; __openRich: () => Promise<OpenResult> };
  const openInPage = async (body: string, rich = false) => {
    await page.evaluate((b) => (globalThis as unknown as Page).__holdDocument(b), body);
    return page.evaluate((r) => (r ? (globalThis as unknown as Page).__openRich() : (globalThis as unknown as Page).__openDocument()), rich);
  };
  const warm = await openInPage(body_of(5_000));
  must(warm.state === 'formatted', `a small body opened as ${warm.state}`);
  const open = await openInPage(mbBody);
  lines.push(`  reader opens the ${SIZES[2][0]} body in Chromium: shown after ${open.ms.toFixed(0)} ms (${open.state}), longest task ${open.longestTaskMs.toFixed(0)} ms, goal ≤ ${TASK_GOAL_MS}`);
  process.stdout.write(lines.join('\n') + '\n');
  if (open.state !== 'formatted') verdict.failed(TASK, `the reader showed the body as ${open.state}`);
  // The reference is a task of the goal's length: the ratio reads as a share of the allowance.
  else verdict.goal(TASK, open.longestTaskMs, TASK_GOAL_MS, 'ms', goalText(`figure <= ${TASK_GOAL_MS} ms`), judged(open.longestTaskMs <= TASK_GOAL_MS));
  const richWarm = await openInPage(body_of(5_000), true);
  must(richWarm.state === 'formatted', `a small body opened in the rich view as ${richWarm.state}`);
  const rich = await openInPage(mbBody, true);
  process.stdout.write(`  rich view opens the ${SIZES[2][0]} body in Chromium: shown after ${rich.ms.toFixed(0)} ms (${rich.state}), longest task ${rich.longestTaskMs.toFixed(0)} ms, goal ≤ ${TASK_GOAL_MS}\n`);
  if (rich.state !== 'formatted') verdict.failed(RICH, `the rich view showed the body as ${rich.state}`);
  else verdict.goal(RICH, rich.longestTaskMs, TASK_GOAL_MS, 'ms', goalText(`figure <= ${TASK_GOAL_MS} ms`), judged(rich.longestTaskMs <= TASK_GOAL_MS));
  must(big.length > BIG, `the ${BIG}-line diff gave ${big.length} lines`);
});
