import { describe, expect, it } from 'vitest';
import { vocabulary_of } from '$lib/shared/vocabulary';
import { conflict_of, document_size_text, format_doc_bytes } from './records';
import { count_text, documents_summary, filter_chips, filter_documents } from './list-rules';
import type { DocumentListItem } from './records';
import { assignment_table, template_body } from './templates';

describe('byte texts', () => {
  it.each([
    [0, '0 KB'],
    [-5, '0 KB'],
    [1, '1 KB'],
    [1_499, '1 KB'],
    [1_500, '2 KB'],
    [999_500, '1000 KB'],
    [1_000_000, '1 MB'],
    [1_234_567, '1.2 MB'],
    [3_000_000, '3 MB']
  ])('format_doc_bytes(%i) is %s', (n, text) => {
    expect(format_doc_bytes(n)).toBe(text);
  });
  it('a text-only row says so', () => {
    expect(document_size_text(0)).toBe('text');
    expect(document_size_text(2_000)).toBe('2 KB');
  });
});

describe('conflict_of', () => {
  const current = { rev: 4, title: 'T', body: 'theirs', updated_by_name: 'Aki' };
  it.each([
    ['a 409 with current', { status: 409, body: { message: 'm', current } }, true],
    ['a 409 without current', { status: 409, body: { error: 'x', message: 'm', status: 409 } }, false],
    ['another status', { status: 400, body: { message: 'm', current } }, false],
    ['not an object', 'boom', false]
  ])('%s', (_name, err, isConflict) => {
    const c = conflict_of(err);
    expect(c !== null).toBe(isConflict);
    if (c) expect(c).toMatchObject({ message: 'm', current });
  });
});

const item = (over: Partial<DocumentListItem>): DocumentListItem => ({
  id: 'd',
  title: 't',
  excerpt: null,
  encounter_key: null,
  encounter_name: null,
  updated_by: null,
  updated_by_name: null,
  updated_at: '2026-01-01T00:00:00.000Z',
  image_bytes: 0,
  ...over
});

describe('list rules', () => {
  const items = [
    item({ id: '1', encounter_key: 'a', encounter_name: 'Same', updated_by: 'me' }),
    item({ id: '2', encounter_key: 'b', encounter_name: 'Same', updated_by: 'you' }),
    item({ id: '3', encounter_key: 'a', encounter_name: 'Same' }),
    item({ id: '4', encounter_key: 'c' }),
    item({ id: '5' })
  ];

  it('filters by kind, and "mine" lists none signed out', () => {
    const ids = (list: DocumentListItem[]) => list.map((i) => i.id);
    expect(ids(filter_documents(items, { kind: 'all' }, null))).toEqual(['1', '2', '3', '4', '5']);
    expect(ids(filter_documents(items, { kind: 'mine' }, 'me'))).toEqual(['1']);
    expect(filter_documents(items, { kind: 'mine' }, null)).toEqual([]);
    expect(ids(filter_documents(items, { kind: 'encounter', key: 'a' }, null))).toEqual(['1', '3']);
  });

  it('gives a chip per encounter in first-seen order, equal names apart, keys for nameless ones', () => {
    expect(filter_chips(items).map((c) => [c.label, c.count])).toEqual([
      ['All', 5],
      ['Same', 2],
      ['Same', 1],
      ['c', 1]
    ]);
  });

  it('summarises and counts', () => {
    expect(documents_summary([items[0]], 'me')).toBe('1 document · 1 tagged to an encounter · 1 is yours');
    expect(documents_summary(items, null)).toBe('5 documents · 4 tagged to an encounter');
    expect(count_text(items)).toBe('5 documents · 3 encounters');
    expect(count_text([items[4]])).toBe('1 document');
  });
});

describe('templates', () => {
  const members = [{ character_name: ' Aki ', username: 'aki' }, { character_name: null, username: 'Bo' }];
  it('builds the assignments table from the roster, escaping cell breaks', () => {
    expect(assignment_table(members, ['', '', ''])).toBe(
      '| Mechanic | Aki | Bo |\n| --- | --- | --- |\n|  |  |  |\n|  |  |  |\n|  |  |  |\n'
    );
    expect(assignment_table([{ character_name: 'A|B', username: 'x' }], [''])).toContain('| Mechanic | A\\|B |');
    expect(assignment_table([], [''])).toBe('');
  });

  it('gives each template its body', () => {
    const vocab = vocabulary_of(null);
    expect(template_body(null, vocab, members)).toBe('');
    const assignments = template_body('assignments', vocab, members);
    expect(assignments.startsWith('## Assignments\n\n| Mechanic | Aki | Bo |')).toBe(true);
    expect(assignments.endsWith('\n\n')).toBe(true);
    expect(template_body('assignments', vocab, [])).toBe('## Assignments\n\n_Add the roster first._\n');
    expect(template_body('strategy', vocab, []).split('\n')[4]).toBe(`Link the ${vocab.segment} it happens in, so somebody can watch it.`);
    expect(template_body('timings', vocab, []).split('\n')).toHaveLength(6);
    expect(template_body('nope', vocab, [])).toBe('');
  });
});
