import { describe, expect, it } from 'vitest';
import { change_summary, diff_hunks, diff_lines, type DiffLine } from './line-diff';

const lines = (text: string) => text.split('\n');
const signed = (diff: DiffLine[]) => diff.map((l) => l.sign + l.text);

/** The plain full-table diff, as the oracle for the trimmed one on small texts. */
function full_table(oldText: string, newText: string): DiffLine[] {
  const a = lines(oldText);
  const b = lines(newText);
  const L = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--) L[i][j] = a[i] === b[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) out.push({ sign: ' ', text: a[i++] }), j++;
    else if (L[i + 1][j] >= L[i][j + 1]) out.push({ sign: '-', text: a[i++] });
    else out.push({ sign: '+', text: b[j++] });
  }
  while (i < a.length) out.push({ sign: '-', text: a[i++] });
  while (j < b.length) out.push({ sign: '+', text: b[j++] });
  return out;
}

/** Both texts rebuilt from a diff: every diff, exact or bounded, must give them back. */
function sides(diff: DiffLine[]): [string, string] {
  return [diff.filter((l) => l.sign !== '+').map((l) => l.text).join('\n'), diff.filter((l) => l.sign !== '-').map((l) => l.text).join('\n')];
}

function seeded(seed: number) {
  let s = seed;
  return () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
}

describe('diff_lines', () => {
  it.each([
    ['a changed middle line', 'a\nb\nc', 'a\nx\nc', [' a', '-b', '+x', ' c']],
    ['a text ending in a line feed', 'a\n', 'a\n', [' a', ' ']],
    ['from nothing', '', 'x', ['-', '+x']],
    // Repeated lines: the old line pairs with the first equal line the walk meets.
    ['one line against two copies after a new one', 'a', 'b\na\na', ['+b', ' a', '+a']],
    ['a copy added after a common last line', 'x\na', 'x\na\na', [' x', ' a', '+a']],
    ['a copy removed before a common last line', 'a\na\nb', 'a\nb', [' a', '-a', ' b']],
    ['ties remove first', 'a\nb', 'b\na', ['-a', ' b', '+a']],
    ['a line moved to the end', 'a\nb\nc\na', 'b\nc\na\na', ['-a', ' b', ' c', ' a', '+a']],
    // Three blank lines in common outweigh the x with one blank after it.
    ['blank lines repeated', '\n\nx\n', 'x\n\n\n', ['+x', ' ', ' ', '-x', ' ']]
  ])('%s', (_, x, y, expected) => {
    expect(signed(diff_lines(x, y))).toEqual(expected);
    expect(signed(diff_lines(x, y))).toEqual(signed(full_table(x, y)));
  });

  it('follows the full table line for line on texts of repeated lines', () => {
    const rand = seeded(7);
    for (const [rounds, longest, words] of [
      [400, 12, ['a', 'b', 'c', 'd', '']],
      [60, 160, ['a', 'b', 'c']],
      [20, 400, ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']]
    ] as const) {
      for (let round = 0; round < rounds; round++) {
        const make = () => Array.from({ length: Math.floor(rand() * longest) }, () => words[Math.floor(rand() * words.length)]).join('\n');
        const x = make();
        // Half the pairs are edits of one text, the other half unrelated texts.
        const y = rand() < 0.5 ? make() : lines(x).map((l) => (rand() < 0.2 ? words[Math.floor(rand() * words.length)] : l)).join('\n');
        const diff = diff_lines(x, y);
        expect(signed(diff), `${JSON.stringify(x)} → ${JSON.stringify(y)}`).toEqual(signed(full_table(x, y)));
        expect(sides(diff)).toEqual([x, y]);
      }
    }
  });

  /** A body of distinct lines, some lines added at the top and some edited in place. */
  function edited_body(count: number, top: number, edits: number, seed: number): [string, string] {
    const rand = seeded(seed);
    const old = Array.from({ length: count }, (_, i) => `Line ${i}: ${rand().toString(36).slice(2, 8)}`);
    const next = old.slice();
    const picked = new Set<number>();
    while (picked.size < edits) picked.add(Math.floor(rand() * count));
    for (const i of picked) next[i] += ' (edited)';
    const head = Array.from({ length: top }, (_, i) => `New ${i}`);
    return [old.join('\n'), [...head, ...next].join('\n')];
  }

  it('marks only what changed in a large body: the additions and the edited lines', () => {
    const [x, y] = edited_body(50_000, 3_000, 2_500, 3);
    const diff = diff_lines(x, y);
    expect(sides(diff)).toEqual([x, y]);
    expect(diff.filter((l) => l.sign === '+')).toHaveLength(5_500);
    expect(diff.filter((l) => l.sign === '-')).toHaveLength(2_500);
    expect(diff).toHaveLength(55_500);
    // Each edited line reads as its old line removed, then the new one added.
    const at = diff.findIndex((l) => l.sign === '-');
    expect(diff[at + 1].sign).toBe('+');
    expect(diff[at + 1].text).toBe(`${diff[at].text} (edited)`);
  }, 120_000);

  it('falls back to aligned blocks past the edit bound, still a true diff', () => {
    const [x, y] = edited_body(6_000, 0, 300, 5);
    const bounded = diff_lines(x, y, 100);
    expect(sides(bounded)).toEqual([x, y]);
    expect(bounded.filter((l) => l.sign === '+').length).toBeGreaterThanOrEqual(300);
    // Under the bound the same pair is the exact walk.
    expect(diff_lines(x, y).filter((l) => l.sign === '+')).toHaveLength(300);
    // Texts with no line in common: every old line goes, then every new one comes.
    const unrelated = Array.from({ length: 9_000 }, (_, i) => `other ${i}`).join('\n');
    const apart = diff_lines(x, unrelated, 100);
    expect(signed(apart)).toEqual([...lines(x).map((l) => `-${l}`), ...lines(unrelated).map((l) => `+${l}`)]);
    // The same lines in another order: nothing rules the search out before it runs past the bound.
    const reversed = lines(x).reverse().join('\n');
    expect(sides(diff_lines(x, reversed, 100))).toEqual([x, reversed]);
  }, 120_000);
});

describe('diff_hunks', () => {
  const ten = Array.from({ length: 10 }, (_, i) => `l${i + 1}`);
  const changed = (...at: number[]) => ten.map((l, i) => (at.includes(i + 1) ? `${l}!` : l)).join('\n');

  it.each([
    [[3, 8], 1],
    [[3, 9], 2],
    [[], 0]
  ])('changes on lines %j give %i hunks', (at, count) => {
    expect(diff_hunks(diff_lines(ten.join('\n'), changed(...at)))).toHaveLength(count);
  });

  it('keeps two lines of context around each change', () => {
    const [first, second] = diff_hunks(diff_lines(ten.join('\n'), changed(3, 9)));
    expect(signed(first)).toEqual([' l1', ' l2', '-l3', '+l3!', ' l4', ' l5']);
    expect(signed(second)).toEqual([' l7', ' l8', '-l9', '+l9!', ' l10']);
  });
});

describe('change_summary', () => {
  it.each([
    [0, 0, 'no change'],
    [12, 0, '+12'],
    [0, 5, '−5'],
    [3, 4, '+3 −4']
  ])('%i and %i', (added, removed, text) => {
    expect(change_summary(added, removed)).toBe(text);
  });
});
