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
  it('marks a changed middle line as removed, then added', () => {
    expect(signed(diff_lines('a\nb\nc', 'a\nx\nc'))).toEqual([' a', '-b', '+x', ' c']);
    expect(signed(diff_lines('a\n', 'a\n'))).toEqual([' a', ' ']);
    expect(signed(diff_lines('', 'x'))).toEqual(['-', '+x']);
  });

  it('keeps as many lines as the full table does, and gives both texts back', () => {
    const rand = seeded(7);
    const words = ['a', 'b', 'c', 'd', ''];
    for (let round = 0; round < 300; round++) {
      const make = () => Array.from({ length: Math.floor(rand() * 12) }, () => words[Math.floor(rand() * words.length)]).join('\n');
      const [x, y] = [make(), make()];
      const diff = diff_lines(x, y);
      const kept = (d: DiffLine[]) => d.filter((l) => l.sign === ' ').length;
      expect(kept(diff), `${JSON.stringify(x)} → ${JSON.stringify(y)}`).toBe(kept(full_table(x, y)));
      expect(sides(diff)).toEqual([x, y]);
      // Without common last lines, the walk is the full table's own, ties and all.
      if (lines(x).at(-1) !== lines(y).at(-1)) expect(signed(diff)).toEqual(signed(full_table(x, y)));
    }
  });

  it('stays a true diff past the exact table and past the edit bound', () => {
    const rand = seeded(11);
    const base = Array.from({ length: 6000 }, (_, i) => `line ${i}`);
    const edited = base.map((l) => (rand() < 0.05 ? `${l} changed` : l));
    const diff = diff_lines(base.join('\n'), edited.join('\n'));
    expect(sides(diff)).toEqual([base.join('\n'), edited.join('\n')]);
    expect(diff.filter((l) => l.sign === ' ').length).toBeGreaterThan(5500);

    // More distinct lines than fit below the surrogate code points.
    const many = Array.from({ length: 60_000 }, (_, i) => `row ${i}`);
    const few = many.map((l, i) => (i % 3000 === 1500 ? `${l}*` : l));
    const far = diff_lines(many.join('\n'), few.join('\n'));
    expect(sides(far)).toEqual([many.join('\n'), few.join('\n')]);
    expect(far.filter((l) => l.sign !== ' ')).toHaveLength(40);

    const unrelated = Array.from({ length: 9000 }, (_, i) => `other ${i}`);
    const worst = diff_lines(base.join('\n'), unrelated.join('\n'));
    expect(sides(worst)).toEqual([base.join('\n'), unrelated.join('\n')]);
    // Large inputs: a loaded machine needs far longer than the default per-test bound.
  }, 180_000);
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
