/** `npm run bench`: the documents' line diff against jsdiff on the same texts, a 50,000-line diff's
 * time and memory, and rendering a 200 KB body against a bare Markdown-to-HTML chain. */
import { diffLines } from 'diff';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { diff_lines } from '../src/lib/groups/documents/line-diff';
import { render_document_html } from '../src/lib/groups/documents/markdown';
import { benchmark, must } from './verdict';

const DIFF_GOAL = 1.5;
const RENDER_GOAL = 1.3;
const DIFF = 'line diff, 5,000 lines, 5 % edits';
const RENDER = 'document render, 200 KB body';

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

benchmark('documents: line diff and rendering', [DIFF, RENDER], (verdict) => {
  const lines: string[] = ['documents (medians, ms)'];

  const [a, b] = texts(5_000, 0.05, 1);
  const [ours, theirs] = paired(() => diff_lines(a, b), () => diffLines(a, b), 5);
  const diffRatio = ours / theirs;
  lines.push(`  line diff, 5,000 lines, 5 % edits: ours ${ours.toFixed(2)}, jsdiff diffLines ${theirs.toFixed(2)}, ratio ${diffRatio.toFixed(2)}, goal ≤ ${DIFF_GOAL}`);
  // Every edit is in place, so a right diff adds exactly the lines that differ.
  const bLines = b.split('\n');
  const edited = a.split('\n').filter((l, i) => l !== bLines[i]).length;
  const added = diff_lines(a, b).filter((l) => l.sign === '+').length;
  if (edited === 0 || added !== edited) verdict.failed(DIFF, `the diff added ${added} lines where ${edited} were edited`);
  else verdict.goal(DIFF, ours, theirs, 'ms', `ratio <= ${DIFF_GOAL}`, diffRatio <= DIFF_GOAL);

  const [bigA, bigB] = texts(50_000, 0.05, 2);
  const heapBefore = process.memoryUsage().heapUsed;
  const t = performance.now();
  const big = diff_lines(bigA, bigB);
  const bigMs = performance.now() - t;
  const heapMb = (process.memoryUsage().heapUsed - heapBefore) / 1e6;
  lines.push(`  line diff, 50,000 lines, 5 % edits: ${bigMs.toFixed(0)} ms, heap growth ${heapMb.toFixed(1)} MB, ${big.length} lines out`);
  const [farA, farB] = [texts(50_000, 0, 4)[0], texts(50_000, 0, 5)[0]];
  const t2 = performance.now();
  diff_lines(farA, farB);
  lines.push(`  line diff, 50,000 lines against 50,000 others (the edit bound): ${(performance.now() - t2).toFixed(0)} ms`);

  const body = body_of(200_000);
  const bare = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).use(rehypeStringify);
  const [rendered, plain] = paired(() => render_document_html(body), () => String(bare.processSync(body)), 3);
  const renderRatio = rendered / plain;
  lines.push(`  render ${body.length} characters: document chain ${rendered.toFixed(1)}, bare chain ${plain.toFixed(1)}, ratio ${renderRatio.toFixed(2)}, goal ≤ ${RENDER_GOAL}`);
  process.stdout.write(lines.join('\n') + '\n');

  const html = render_document_html(body);
  const tables = count(String(bare.processSync(body)), '<table');
  if (tables === 0 || count(html, '<table') !== tables) verdict.failed(RENDER, `the document chain drew ${count(html, '<table')} of ${tables} tables`);
  else verdict.goal(RENDER, rendered, plain, 'ms', `ratio <= ${RENDER_GOAL}`, renderRatio <= RENDER_GOAL);
  must(big.length > 50_000, `the 50,000-line diff gave ${big.length} lines`);
});
