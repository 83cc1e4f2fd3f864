// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import DocumentReader from './DocumentReader.svelte';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

describe('document reader', () => {
  // A body is written by another member; what reaches the document must be inert, also when a large
  // list or table is placed in pieces (items into their list's shell, rows in table parts).
  const HOSTILE = [
    '<script>window.__ran = 1</script>',
    '<img src=x onerror="window.__ran = 2">',
    '<p onmouseover="window.__ran = 3">hover</p>',
    '[link](javascript:window.__ran=4)',
    '<iframe src="https://evil.example"></iframe><form action="https://evil.example"><input name=a></form>',
    '<svg><script>window.__ran = 5</script></svg>'
  ];
  const inline = ['<img src=x onerror="window.__ran = 7">', '[x](javascript:window.__ran=8)', '<script>window.__ran = 9</script>', '<svg onload="window.__ran = 10">'];
  const list = Array.from({ length: 600 }, (_, i) => `- item ${i} ${inline[i % inline.length]} </li></ul><script>window.__ran = 11</script>`).join('\n');
  const table = ['| a | b |', '| --- | --- |', ...Array.from({ length: 600 }, (_, i) => `| row ${i} ${inline[i % inline.length]} | </td></tr></tbody><script>window.__ran = 12</script> |`)].join('\n');
  it.each([
    { name: 'a short body', body: ['# Plan', ...HOSTILE, 'After'].join('\n\n'), pieces: '' },
    { name: 'a large list', body: ['# Plan', list, 'After'].join('\n\n'), pieces: 'ul' },
    { name: 'a large table', body: ['# Plan', table, 'After'].join('\n\n'), pieces: 'table.doc-table-part' },
    // Too deep to format: the whole body is shown as its plain form, in several blocks of text.
    { name: 'a body too deep to format', body: ['# Plan', '> '.repeat(100) + 'deep', ...Array(200).fill(HOSTILE).flat(), 'After'].join('\n\n'), pieces: 'pre.doc-plain' }
  ])('places $name of hostile markup as inert markup, with the text around it kept', async ({ body, pieces }) => {
    const plain = pieces === 'pre.doc-plain';
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(DocumentReader, { target, props: { body, resolveImage: () => '"><script>window.__ran = 6</script>' } }) as Record<string, unknown>;
    flushSync();
    const article = target.querySelector('article')!;
    await vi.waitFor(() => expect(article.dataset.state).toBe(plain ? 'deep' : 'formatted'), { timeout: 30_000 });
    expect(article.querySelectorAll('script, iframe, form, input, svg, object, embed, style')).toHaveLength(0);
    const attributes = [...article.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => `${a.name}=${a.value}`));
    expect(attributes.filter((a) => /^on/i.test(a) || /javascript:/i.test(a) || /^style=/i.test(a))).toEqual([]);
    if (plain) expect(article.textContent).toContain('# Plan');
    else expect(article.querySelector('h1')?.textContent).toBe('Plan');
    expect(article.textContent).toContain('After');
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
    if (plain) {
      // The markup is shown as the text it is, and the text comes in more than one block.
      expect(article.querySelectorAll('*:not(p.doc-fallback, pre.doc-plain, div.dr__slice)')).toHaveLength(0);
      expect(article.textContent).toContain('<script>window.__ran = 1</script>');
      expect(article.querySelectorAll(pieces).length).toBeGreaterThan(1);
    } else if (pieces === 'ul') {
      // Every item went into the one list its shell opened.
      expect(article.querySelectorAll('ul')).toHaveLength(1);
      expect(article.querySelectorAll('ul > li')).toHaveLength(600);
    } else if (pieces) {
      expect(article.querySelectorAll(pieces).length).toBeGreaterThan(1);
      expect(article.querySelectorAll('tbody > tr')).toHaveLength(600);
    }
  });
});
