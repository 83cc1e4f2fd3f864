// @vitest-environment jsdom
/** What a body reads as, and what it reads as again after a change in the rich view saves it: the
 * real rich editor loads the editor's HTML, takes an edit, and its HTML is written back as Markdown. */
import { beforeAll, describe, expect, it } from 'vitest';
import { editor_html_of, render_document_html } from './markdown';
import { markdown_of_editor_html } from './editor-markdown';
import { load_rich_editor } from './rich-editor';

let make: Awaited<ReturnType<typeof load_rich_editor>>;
beforeAll(async () => {
  make = await load_rich_editor();
});

const ADDED = 'Added in the rich view';

/** Opens the body in the rich view, appends a paragraph there and gives the body it saves. */
function saved_after_rich_change(body: string): string {
  const editor = make({ element: document.body.appendChild(document.createElement('div')), content: editor_html_of(body) });
  try {
    editor.commands.insertContentAt(editor.state.doc.content.size, { type: 'paragraph', content: [{ type: 'text', text: ADDED }] });
    return markdown_of_editor_html(editor.getHTML());
  } finally {
    editor.destroy();
  }
}

/** The reading view now, after one save from the rich view, and after a second one. */
function read_back(body: string) {
  const once = saved_after_rich_change(body);
  const twice = saved_after_rich_change(once);
  return { html: render_document_html(body), once: render_document_html(once), twice: render_document_html(twice), source: [once, twice] };
}

const added = (n: number) => `<p>${ADDED}</p>`.repeat(n);

describe.each([
  {
    fault: 'level 5 and 6 headings keep their text as a block of its own',
    cases: [
      ['two level-5 headings', '##### Phase 1\n##### Phase 2', '<p>Phase 1</p><p>Phase 2</p>'],
      ['level 5 and 6 between paragraphs', 'Tanks swap\n##### Phase 1\nHealers spread\n\n###### Note\nStack', '<p>Tanks swap</p><p>Phase 1</p><p>Healers spread</p><p>Note</p><p>Stack</p>'],
      ['after a heading the outline shows', '## Plan\n##### Phase 1\n###### Phase 2', '<h2 id="doc-heading-plan">Plan</h2><p>Phase 1</p><p>Phase 2</p>'],
      ['inside a list item', '- ##### Phase 1\n- ###### Phase 2', '<ul><li><p>Phase 1</p></li><li><p>Phase 2</p></li></ul>', '<ul><li>Phase 1</li><li>Phase 2</li></ul>']
    ]
  },
  {
    fault: 'a task mark goes only from the text that opens a list item',
    cases: [
      ['task items', '- [ ] Tank swap\n- [x] Ready check', '<ul><li>Tank swap</li><li>Ready check</li></ul>'],
      ['a paragraph after an empty item', '-\n\n[x] Ready check done', '<ul><li></li></ul><p>[x] Ready check done</p>'],
      ['a paragraph outside any list', '[ ] Not a task', '<p>[ ] Not a task</p>'],
      // The rich view's list items open with a paragraph: it moves a first code block or heading
      // after the item.
      ['an item that opens with a code block', '- ```\n  pull\n  ```\n\n  [ ] after the code', '<ul><li><pre><code>pull\n</code></pre><p>[ ] after the code</p></li></ul>', '<ul><li></li></ul><pre><code>pull\n</code></pre><p>[ ] after the code</p>'],
      ['an item that opens with a heading', '- ## [ ] Phase 1', '<ul><li><h2 id="doc-heading-phase-1">[ ] Phase 1</h2></li></ul>', '<ul><li></li></ul><h2 id="doc-heading-phase-1">[ ] Phase 1</h2>']
    ]
  },
  {
    fault: 'a fenced block’s language word is read as Markdown text',
    cases: [
      ['a backslash escape', '``` foo\\+bar\nx = 1\n```', '<pre><code class="language-foo+bar">x = 1\n</code></pre>'],
      ['numeric character references', '``` c&#43;&#43;\nint x;\n```', '<pre><code class="language-c++">int x;\n</code></pre>'],
      ['a named reference, then more info', '~~~ a&amp;b linenos\nx\n~~~', '<pre><code class="language-a&#x26;b">x\n</code></pre>'],
      ['an escaped backslash', '``` a\\\\b\nx\n```', '<pre><code class="language-a\\b">x\n</code></pre>'],
      ['an escaped entity stays literal', '``` \\&amp;x\ny\n```', '<pre><code class="language-&#x26;amp;x">y\n</code></pre>']
    ]
  }
])('$fault', ({ cases }) => {
  // The last column, where given, is the reading view after the rich view has held the body.
  it.each(cases)('%s', (_, body, html, rich = html) => {
    const out = read_back(body);
    expect(out.html).toBe(html);
    expect(out.once, out.source[0]).toBe(rich + added(1));
    expect(out.twice, out.source[1]).toBe(rich + added(2));
  });
});
