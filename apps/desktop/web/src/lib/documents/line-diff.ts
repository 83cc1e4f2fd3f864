/** The line diff of the revisions panel, its hunks and the change summary of a revision row.
 *
 * The diff is the walk over the longest-common-subsequence table: equal lines are kept, and
 * otherwise a line of the old text is removed when that costs no more than adding the new one
 * (ties remove first). The walk only ever asks which of two neighbours lies fewer edits from the
 * end of both texts, so the table itself is never built: a Myers search run backwards from the
 * ends gives, per edit count d and diagonal, the first point from which the rest is d edits away,
 * and the walk reads those fronts from the largest d down. Fronts are kept every few levels and the
 * ones between are recomputed when the walk reaches them, so time is about twice the search's,
 * O((n + m) · D), and memory O(D · √D) for D edits. Past `MAX_EDIT_DISTANCE` edits the two texts
 * share little; what follows their common first lines is then diffed in aligned blocks, each over
 * its own table, which is a true diff but not always the shortest. */

export interface DiffLine {
  sign: ' ' | '-' | '+';
  text: string;
}

export const DIFF_CONTEXT_LINES = 2;
/** Edits searched for before the texts count as mostly unrelated. */
export const MAX_EDIT_DISTANCE = 12_000;
const BLOCK_LINES = 1_500;

const UNREACHED = 0x3fffffff;

type Emit = (sign: DiffLine['sign'], i: number, j: number) => void;

/** Fewest edits any diff could have: every line beyond the copies the other text has of it. */
function least_edits(a: Int32Array, b: Int32Array): number {
  let top = 0;
  for (const id of a) if (id > top) top = id;
  for (const id of b) if (id > top) top = id;
  const count = new Int32Array(top + 1);
  for (const id of a) count[id]++;
  let shared = 0;
  for (const id of b) if (count[id] > 0) count[id]--, shared++;
  return a.length + b.length - 2 * shared;
}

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

/** One edit level of the backward search. Diagonal k holds the points (i, i + k); only the
 * diagonals of the level's parity (k ≡ m − n + d) are kept, `at[(k - lo) / 2]` being the smallest
 * i on k from which the rest of both texts is at most `d` edits away. */
interface Front {
  d: number;
  lo: number;
  hi: number;
  at: Int32Array;
}

class BackwardSearch {
  readonly n: number;
  readonly m: number;
  readonly delta: number;

  constructor(
    readonly a: Int32Array,
    readonly b: Int32Array
  ) {
    this.n = a.length;
    this.m = b.length;
    this.delta = this.m - this.n;
  }

  /** Entries a level needs. */
  width(d: number): number {
    return Math.min(d, this.n + this.m) + 1;
  }

  /** Level 0 into `out`: the common last lines. */
  first(out: Int32Array): Front {
    const { a, b } = this;
    let i = this.n;
    let j = this.m;
    while (i > 0 && j > 0 && a[i - 1] === b[j - 1]) i--, j--;
    out[0] = i;
    return { d: 0, lo: this.delta, hi: this.delta, at: out };
  }

  /** Level `prev.d + 1` into `out`, which must hold `width(prev.d + 1)` entries; only diagonals
   * from `from` to `to` when given, whose neighbours `prev` must then hold. */
  next(prev: Front, out: Int32Array, from: number, to: number): Front {
    const { a, b, n, m, delta } = this;
    const d = prev.d + 1;
    let lo = Math.max(from, delta - d);
    if (((lo - delta - d) & 1) !== 0) lo++;
    let hi = Math.min(to, delta + d);
    if (((hi - delta - d) & 1) !== 0) hi--;
    const pat = prev.at;
    const plo = prev.lo;
    const phi = prev.hi;
    for (let x = 0, k = lo; k <= hi; x++, k += 2) {
      let i = UNREACHED;
      // From diagonal k - 1 one line of old back (a removal), from k + 1 one line of new back (an
      // addition); any point of the neighbour past its first one is as near the end, so the
      // earliest one the step can leave from counts.
      if (k - 1 >= plo && k - 1 <= phi) {
        let v = pat[(k - 1 - plo) >> 1] - 1;
        if (v < 0) v = 0;
        if (v < n) i = v;
      }
      if (k + 1 >= plo && k + 1 <= phi) {
        let v = pat[(k + 1 - plo) >> 1];
        if (v < -k) v = -k;
        if (v + k < m && v < i) i = v;
      }
      if (i !== UNREACHED) {
        let j = i + k;
        while (i > 0 && j > 0 && a[i - 1] === b[j - 1]) i--, j--;
      }
      out[x] = i;
    }
    return { d, lo, hi, at: out };
  }

  /** Whether the start is reached at this level: the whole diff is `front.d` edits. */
  done(front: Front): boolean {
    return within(front, 0, 0);
  }
}

/** The rest from (i, j) is at most `front.d` edits away. */
function within(front: Front, i: number, j: number): boolean {
  const k = j - i;
  return k >= front.lo && k <= front.hi && ((k - front.lo) & 1) === 0 && front.at[(k - front.lo) >> 1] <= i;
}

/** The table walk, from the backward search's fronts; false when the texts lie more than
 * `maxEdits` apart (nothing is emitted then). */
function walk(a: Int32Array, b: Int32Array, emit: Emit, maxEdits: number): boolean {
  const search = new BackwardSearch(a, b);
  const n = a.length;
  const m = b.length;
  const width = (d: number) => search.width(d);

  // Forward over the levels, keeping every `every`-th front.
  const every = Math.max(16, Math.ceil(Math.sqrt(Math.min(maxEdits, n + m))));
  const kept: Front[] = [];
  let bufs = [new Int32Array(width(1)), new Int32Array(width(1))];
  let front = search.first(bufs[0]);
  for (;;) {
    if (front.d % every === 0) kept.push({ ...front, at: front.at.slice(0, ((front.hi - front.lo) >> 1) + 1) });
    if (search.done(front)) break;
    if (front.d >= maxEdits) return false;
    const need = width(front.d + 1);
    let out = bufs[(front.d + 1) % 2];
    if (out.length < need) out = bufs[(front.d + 1) % 2] = new Int32Array(Math.max(need, Math.min(width(n + m), need * 2)));
    front = search.next(front, out, -n, m);
  }
  const total = front.d;
  bufs = [];

  // Backward over the levels: the walk at e edits from the end asks about level e - 1. Being
  // total - e edits from the start, it stands on a diagonal k with |k| <= total - e, so a level d
  // is needed only on |k| <= total - d + 1, and those diagonals need no others from the level below.
  const block: Front[] = [];
  const pool: Int32Array[] = [];
  let blockStart = -1;
  const level = (d: number): Front => {
    if (d < blockStart || blockStart < 0) {
      blockStart = Math.floor(d / every) * every;
      block.length = 0;
      let f = kept[blockStart / every];
      block.push(f);
      for (let x = blockStart + 1; x <= d; x++) {
        const slot = x - blockStart - 1;
        if (!pool[slot] || pool[slot].length < width(x)) pool[slot] = new Int32Array(width(x));
        f = search.next(f, pool[slot], Math.max(-n, x - total - 1), Math.min(m, total - x + 1));
        block.push(f);
      }
    }
    return block[d - blockStart];
  };

  let i = 0;
  let j = 0;
  let e = total;
  for (;;) {
    while (i < n && j < m && a[i] === b[j]) emit(' ', i++, j++);
    if (i === n || j === m) break;
    const below = level(e - 1);
    if (within(below, i + 1, j)) emit('-', i++, j);
    else emit('+', i, j++);
    e--;
  }
  while (i < n) emit('-', i++, j);
  while (j < m) emit('+', i, j++);
  return true;
}

/** The full table over a small pair: the walk as written down, for the fallback's blocks. */
function table_walk(a: Int32Array, b: Int32Array, emit: Emit): void {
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

/** Mostly unrelated texts: old and new cut into blocks of the same share of their lengths, each
 * pair walked over its own table. */
function blockwise(a: Int32Array, b: Int32Array, emit: Emit): void {
  const blocks = Math.max(1, Math.ceil(Math.max(a.length, b.length) / BLOCK_LINES));
  for (let k = 0; k < blocks; k++) {
    const a0 = Math.floor((a.length * k) / blocks);
    const a1 = Math.floor((a.length * (k + 1)) / blocks);
    const b0 = Math.floor((b.length * k) / blocks);
    const b1 = Math.floor((b.length * (k + 1)) / blocks);
    table_walk(a.subarray(a0, a1), b.subarray(b0, b1), (sign, i, j) => emit(sign, a0 + i, b0 + j));
  }
}

export function diff_lines(oldText: string, newText: string, maxEdits: number = MAX_EDIT_DISTANCE): DiffLine[] {
  const oldLines = oldText.split('\n');
  const newLines = newText.split('\n');
  // Common first lines: the walk keeps them whatever follows.
  let start = 0;
  const shorter = Math.min(oldLines.length, newLines.length);
  while (start < shorter && oldLines[start] === newLines[start]) start++;

  const out: DiffLine[] = [];
  for (let k = 0; k < start; k++) out.push({ sign: ' ', text: oldLines[k] });
  const oldRest = start === 0 ? oldLines : oldLines.slice(start);
  const newRest = start === 0 ? newLines : newLines.slice(start);
  const [a, b] = ids_of(oldRest, newRest);
  const emit: Emit = (sign, i, j) => void out.push({ sign, text: sign === '+' ? newRest[j] : oldRest[i] });
  const least = least_edits(a, b);
  if (least === a.length + b.length) {
    // No line in common: the walk removes every old line, then adds every new one.
    for (let i = 0; i < a.length; i++) emit('-', i, 0);
    for (let j = 0; j < b.length; j++) emit('+', a.length, j);
  } else if (least > maxEdits || !walk(a, b, emit, maxEdits)) blockwise(a, b, emit);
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
