/** The line diff of the revisions panel, its hunks and the change summary of a revision row.
 * Lines become numeric ids and the common first and last lines are set aside; what remains gets
 * the exact longest-common-subsequence table while it is small, and a Myers diff bounded in edit
 * length above that (a body may hold ~50,000 lines, and the full table would take gigabytes). */
import { diffChars } from 'diff';

export interface DiffLine {
  sign: ' ' | '-' | '+';
  text: string;
}

export const DIFF_CONTEXT_LINES = 2;
/** Cells of the exact table; above this the bounded Myers diff takes over. */
export const EXACT_TABLE_CELLS = 4_000_000;
/** Bounds of the Myers diff; past either, the middle is diffed in aligned blocks instead. */
export const MAX_EDIT_LENGTH = 2_000;
export const MYERS_TIMEOUT_MS = 1_500;
const BLOCK_LINES = 1_500;

function ids_of(oldLines: string[], newLines: string[]): [Int32Array, Int32Array] {
  const ids = new Map<string, number>();
  const map = (lines: string[]) => {
    const out = new Int32Array(lines.length);
    for (let i = 0; i < lines.length; i++) {
      let id = ids.get(lines[i]);
      if (id === undefined) {
        id = ids.size;
        ids.set(lines[i], id);
      }
      out[i] = id;
    }
    return out;
  };
  return [map(oldLines), map(newLines)];
}

/** The walk over the exact table: equal lines advance both, a tie removes first. */
function exact(a: Int32Array, b: Int32Array, emit: (sign: DiffLine['sign'], i: number, j: number) => void): void {
  const n = a.length;
  const m = b.length;
  const w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * w + j] = a[i] === b[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) emit(' ', i++, j++);
    else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) emit('-', i++, j);
    else emit('+', i, j++);
  }
  while (i < n) emit('-', i++, j);
  while (j < m) emit('+', i, j++);
}

/** Many edits across a huge body: old and new are cut into blocks of the same share of their
 * lengths and each pair gets the exact table. Still a true diff of the two texts, in bounded
 * time and memory, though not always the shortest one. */
function blockwise(a: Int32Array, b: Int32Array, emit: (sign: DiffLine['sign'], i: number, j: number) => void): void {
  const blocks = Math.max(1, Math.ceil(Math.max(a.length, b.length) / BLOCK_LINES));
  for (let k = 0; k < blocks; k++) {
    const a0 = Math.floor((a.length * k) / blocks);
    const a1 = Math.floor((a.length * (k + 1)) / blocks);
    const b0 = Math.floor((b.length * k) / blocks);
    const b1 = Math.floor((b.length * (k + 1)) / blocks);
    exact(a.subarray(a0, a1), b.subarray(b0, b1), (sign, i, j) => emit(sign, a0 + i, b0 + j));
  }
}

/** Each line id as one code point (clear of the surrogate range): jsdiff's character diff over
 * such texts is the same Myers diff as over arrays of ids, and markedly quicker. */
function as_code_points(ids: Int32Array): string {
  const parts: string[] = [];
  for (let i = 0; i < ids.length; i += 4096) {
    const piece = Array.from(ids.subarray(i, i + 4096), (id) => {
      const cp = id + 0x100;
      return cp >= 0xd800 ? cp + 0x800 : cp;
    });
    parts.push(String.fromCodePoint(...piece));
  }
  return parts.join('');
}

function bounded_myers(a: Int32Array, b: Int32Array, emit: (sign: DiffLine['sign'], i: number, j: number) => void): void {
  const changes = diffChars(as_code_points(a), as_code_points(b), { maxEditLength: MAX_EDIT_LENGTH, timeout: MYERS_TIMEOUT_MS });
  let i = 0;
  let j = 0;
  if (!changes) {
    blockwise(a, b, emit);
    return;
  }
  for (const change of changes) {
    for (let k = 0; k < change.count; k++) {
      if (change.added) emit('+', i, j++);
      else if (change.removed) emit('-', i++, j);
      else emit(' ', i++, j++);
    }
  }
}

export function diff_lines(oldText: string, newText: string): DiffLine[] {
  const oldLines = oldText.split('\n');
  const newLines = newText.split('\n');
  let start = 0;
  const shorter = Math.min(oldLines.length, newLines.length);
  while (start < shorter && oldLines[start] === newLines[start]) start++;
  let end = 0;
  while (end < shorter - start && oldLines[oldLines.length - 1 - end] === newLines[newLines.length - 1 - end]) end++;

  const out: DiffLine[] = [];
  for (let k = 0; k < start; k++) out.push({ sign: ' ', text: oldLines[k] });
  const oldMid = oldLines.slice(start, oldLines.length - end);
  const newMid = newLines.slice(start, newLines.length - end);
  const [a, b] = ids_of(oldMid, newMid);
  const emit = (sign: DiffLine['sign'], i: number, j: number) => out.push({ sign, text: sign === '+' ? newMid[j] : oldMid[i] });
  if ((a.length + 1) * (b.length + 1) <= EXACT_TABLE_CELLS) exact(a, b, emit);
  else bounded_myers(a, b, emit);
  for (let k = newLines.length - end; k < newLines.length; k++) out.push({ sign: ' ', text: newLines[k] });
  return out;
}

export function diff_hunks(lines: DiffLine[], context: number = DIFF_CONTEXT_LINES): DiffLine[][] {
  const marked = new Uint8Array(lines.length);
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].sign === ' ') continue;
    const from = Math.max(0, i - context);
    const to = Math.min(lines.length - 1, i + context);
    for (let k = from; k <= to; k++) marked[k] = 1;
  }
  const hunks: DiffLine[][] = [];
  let current: DiffLine[] | null = null;
  for (let i = 0; i < lines.length; i++) {
    if (marked[i]) {
      if (!current) hunks.push((current = []));
      current.push(lines[i]);
    } else current = null;
  }
  return hunks;
}

export function change_summary(added: number, removed: number): string {
  const parts: string[] = [];
  if (added > 0) parts.push(`+${added}`);
  if (removed > 0) parts.push(`−${removed}`);
  return parts.length ? parts.join(' ') : 'no change';
}
