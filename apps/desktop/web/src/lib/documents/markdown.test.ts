import { describe, expect, it } from 'vitest';
import {
  document_timestamps,
  editor_html_of,
  heading_outline,
  heading_slug,
  image_ref,
  parse_image_ref,
  plain_document_html,
  render_document,
  render_document_html,
  TOO_DEEP_LINE,
  TOO_SLOW_LINE
} from './markdown';
import { markdown_of_editor_html } from './editor-markdown';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const resolver = (id: string) => (id === ID ? 'https://img.example/p.png' : null);

describe('image references', () => {
  it.each([
    [`lorvek:${ID}`, ID],
    [`  LORVEK:${ID.toUpperCase()} `, ID],
    ['lorvek:not-a-uuid', null],
    [`https://x/${ID}`, null],
    [null, null]
  ])('parse_image_ref(%s)', (address, id) => {
    expect(parse_image_ref(address)).toBe(id);
  });

  it('resolves known pictures lazily and drops every other one', () => {
    const html = render_document_html(`![a](lorvek:${ID}) ![b](lorvek:${ID.toUpperCase()}) ![c](https://evil/x.png) ![d](LORVEK:${ID})`, resolver);
    expect(html.match(/<img/g)).toHaveLength(2);
    expect(html).toContain('<img src="https://img.example/p.png" alt="a" loading="lazy">');
    expect(html).not.toContain('evil');
    expect(html).not.toContain('data-lorvek-image');
    expect(editor_html_of(`![a](lorvek:${ID})`, resolver)).toContain(`data-lorvek-image="${ID}"`);
    expect(render_document_html(`![a](lorvek:${ID})`)).toBe('<p></p>');
  });
});

describe('headings', () => {
  it.each([
    ['Phase 2 — Colour Pairs', 'phase-2-colour-pairs'],
    ['Café', 'cafe'],
    ['Éclair', 'e-clair'],
    ['日本語', 'section'],
    ['!!!', 'section']
  ])('heading_slug(%s)', (text, slug) => {
    expect(heading_slug(text)).toBe(slug);
  });

  it('numbers repeated headings alike in the rendered ids and the outline, where two can share an id', () => {
    const body = '# Setup\n\n## Setup\n\n### Setup\n\n## Setup 1\n\n## C#\n';
    const ids = [...render_document_html(body).matchAll(/id="([^"]+)"/g)].map((m) => m[1]);
    expect(ids).toEqual(['doc-heading-setup', 'doc-heading-setup-1', 'doc-heading-setup-2', 'doc-heading-setup-1', 'doc-heading-c']);
    expect(heading_outline(body)).toEqual([
      { level: 1, text: 'Setup', slug: 'setup' },
      { level: 2, text: 'Setup', slug: 'setup-1' },
      { level: 3, text: 'Setup', slug: 'setup-2' },
      { level: 2, text: 'Setup 1', slug: 'setup-1' },
      { level: 2, text: 'C', slug: 'c' }
    ]);
  });

  it('skips fenced blocks and level 5 headings, and strips marks', () => {
    expect(heading_outline('```\n# Not\n```\n##### Five\n## **Bold** _x_ ##')).toEqual([{ level: 2, text: 'Bold x', slug: 'bold-x' }]);
    expect(render_document_html('```\n# Not\n```')).toContain('<pre><code># Not');
  });
});

describe('links and footnotes', () => {
  it('gives every link, in-page ones too, a new window; keeps the footnotes and their heading', () => {
    const html = render_document_html('See [site](https://a.example) and [plan](#plan).\n\n## Plan\n\nA note[^1].\n\n[^1]: The note.\n');
    const rel = 'target="_blank" rel="noreferrer noopener nofollow"';
    expect(html).toContain(`<a href="https://a.example" ${rel}>site</a>`);
    expect(html).toContain(`<a href="#doc-heading-plan" ${rel}>plan</a>`);
    expect(html).toContain('<h2 id="doc-heading-footnotes">Footnotes</h2>');
    expect(html).toContain('The note.');
    expect(html).not.toMatch(/<(section|sup|input)\b/);
    const refs = [...html.matchAll(/href="#([^"]+)"/g)].map((m) => m[1]);
    const ids = new Set([...html.matchAll(/id="([^"]+)"/g)].map((m) => m[1]));
    expect(refs.length).toBe(3);
    for (const ref of refs) expect(ids.has(ref), ref).toBe(true);
  });

  it.each([
    ['a task list loses its check boxes, the items stay', '- [ ] one\n- [x] two', '<ul><li>one</li><li>two</li></ul>'],
    ['strikethrough', '~~gone~~', '<p><del>gone</del></p>'],
    ['a www. name and an address become links; a bare file name does not', 'www.example.com a@b.example notes.md', '<p><a href="http://www.example.com" target="_blank" rel="noreferrer noopener nofollow">www.example.com</a> <a href="mailto:a@b.example" target="_blank" rel="noreferrer noopener nofollow">a@b.example</a> notes.md</p>'],
    ['raw HTML is dropped, its text between tags stays', '<b>bold</b>\n\n<div>\nblock\n</div>', '<p>bold</p>'],
    ['a refused scheme keeps the link text only', '[x](javascript:alert(1))', '<p><a target="_blank" rel="noreferrer noopener nofollow">x</a></p>']
  ])('%s', (_, body, html) => {
    expect(render_document_html(body)).toBe(html);
  });
});

describe('bodies the reader cannot format', () => {
  // Shapes of hostile or broken bodies: each gives HTML, or the plain form with its line; none throws.
  it.each([
    ['3,000 nested quotes', '> '.repeat(3000) + 'deep', 'deep'],
    ['a list nested 1,000 deep', Array.from({ length: 1000 }, (_, i) => `${'  '.repeat(i)}- item ${i}`).join('\n'), 'deep'],
    ['10,000 emphasis markers each side', '*'.repeat(10_000) + 'a' + '*'.repeat(10_000), 'deep'],
    ['20,000 single emphasis markers', '*a '.repeat(20_000), null],
    ['5,000 unclosed links', '[a'.repeat(5_000), null],
    ['quotes 40 deep', '> '.repeat(40) + 'fine', null]
  ])('%s', (_, body, fallback) => {
    const out = render_document(body);
    expect(out.fallback).toBe(fallback);
    const html = out.pieces[0].html;
    if (fallback === 'deep') {
      expect(html.startsWith(`<p class="doc-fallback">${TOO_DEEP_LINE}</p><pre class="doc-plain">`)).toBe(true);
      expect(html.length).toBeGreaterThanOrEqual(body.length);
    } else {
      expect(html).not.toContain(TOO_DEEP_LINE);
      expect(html.replace(/<[^>]+>/g, '').length).toBeGreaterThan(0);
    }
  });

  it('escapes the plain form', () => {
    const html = plain_document_html('<script>alert(1)</script> & "x"', 'slow');
    expect(html).toBe(`<p class="doc-fallback">${TOO_SLOW_LINE}</p><pre class="doc-plain">&#x3C;script>alert(1)&#x3C;/script> &#x26; "x"</pre>`);
  });
});

describe('CRLF bodies', () => {
  it('read their headings and times like line-feed bodies', () => {
    const body = '# Plan\r\n\r\n## Phase 1 ##\r\n\r\nTank at 0:45\r\n```\r\n# not\r\n```\r\n';
    expect(heading_outline(body)).toEqual([
      { level: 1, text: 'Plan', slug: 'plan' },
      { level: 2, text: 'Phase 1', slug: 'phase-1' }
    ]);
    expect(document_timestamps(body)).toEqual([{ ms: 45_000, text: '0:45', label: 'Phase 1' }]);
    expect([...render_document_html(body).matchAll(/id="([^"]+)"/g)].map((m) => m[1])).toEqual(['doc-heading-plan', 'doc-heading-phase-1']);
  });
});

describe('markdown_of_editor_html', () => {
  it.each([
    ['', ''],
    ['<ul><li><p>a</p></li><li><p>b</p></li></ul>', '- a\n- b'],
    ['<p><strong>b</strong> <em>i</em> <s>s</s></p>', '**b** _i_ ~~s~~'],
    ['<hr>', '---'],
    ['<pre><code>x</code></pre>', '```\nx\n```'],
    [`<p><img src="https://img/p.png" data-lorvek-image="${ID}" alt="pic" title="t"></p>`, `![pic](lorvek:${ID})`],
    ['<p>a<img src="https://evil/x.png">b</p>', 'ab'],
    ['<p><img data-lorvek-image="../x" src="y"></p>', '']
  ])('%s', (html, markdown) => {
    expect(markdown_of_editor_html(html)).toBe(markdown);
  });

  it('round-trips a body through the editor’s HTML to the same structure', () => {
    const body = `## Plan\n\n* one\n* two\n\n| A | B |\n| - | - |\n| 1 | 2 |\n\n![p](${image_ref(ID)})`;
    const back = markdown_of_editor_html(editor_html_of(body, resolver));
    expect(back).toContain('- one\n- two');
    expect(back).toContain(`![p](lorvek:${ID})`);
    expect(render_document_html(back, resolver)).toBe(render_document_html(body, resolver));
  });
});

describe('hostile bodies', () => {
  // What the reader places as HTML is render_document_html's output: nothing from these may run.
  it.each([
    ['<script>alert(1)</script>'],
    ['<img src=x onerror="alert(1)">'],
    ['<iframe src="https://evil.example"></iframe>'],
    ['<a href="javascript:alert(1)">x</a>'],
    ['[x](javascript:alert(1))'],
    ['[x](  JaVaScRiPt:alert(1))'],
    ['<div style="background:url(javascript:alert(1))" onclick="alert(1)">x</div>'],
    ['<svg><script>alert(1)</script></svg>'],
    ['<p onmouseover="alert(1)">x</p>'],
    ['![x](javascript:alert(1))'],
    ['<form action="https://evil.example"><input name=a></form>'],
    ['<object data="x"></object><embed src="x">']
  ])('%s renders inert', (body) => {
    const html = render_document_html(`Before\n\n${body}\n\nAfter`, resolver);
    expect(html).not.toMatch(/<(script|iframe|object|embed|form|input|svg|style)\b/i);
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
    expect(html).not.toMatch(/javascript:/i);
    expect(html).not.toMatch(/\sstyle\s*=/i);
    expect(html).toContain('Before');
    expect(html).toContain('After');
  });

  it('keeps a picture address from the service inside its attribute', () => {
    const html = render_document_html(`![a](lorvek:${ID})`, () => '"><script>alert(1)</script>');
    // The quote is escaped, so the whole text stays the src value: one element, no script.
    expect(html).toMatch(/^<p><img src="[^"]*" alt="a" loading="lazy"><\/p>$/);
  });
});

describe('pictures for the render worker', () => {
  it('resolves every reference the body writes, in any case, and nothing else', async () => {
    const { resolved_images } = await import('./document-render');
    const asked: string[] = [];
    const resolve = (id: string) => (asked.push(id), id === ID ? 'https://img.example/p.png' : null);
    const body = `![a](lorvek:${ID}) ![b](LORVEK:${ID.toUpperCase()}) ![c](lorvek:${ID.replace('0f8f', 'ffff')}) ${ID} lorvek:nope`;
    expect(resolved_images(body, resolve)).toEqual([[ID, 'https://img.example/p.png']]);
    expect(asked).toEqual([ID, ID.replace('0f8f', 'ffff')]);
  });
});
