// @vitest-environment jsdom
/** The rich view reads a large body in a turn at a time: the document it ends with must be the one
 * the whole HTML gives at once, and the filling must be no edit of the user's. */
import { beforeAll, describe, expect, it } from 'vitest';
import type { Editor } from '@tiptap/core';
import { editor_html_of, render_document } from './markdown';
import { fill_rich_editor, load_rich_editor } from './rich-editor';

let make: Awaited<ReturnType<typeof load_rich_editor>>;
beforeAll(async () => {
  make = await load_rich_editor();
});

const IMAGE = '0b6f2c1e-8a3d-4c5e-9f70-1a2b3c4d5e6f';
const resolve = (id: string) => (id === IMAGE ? `https://pictures.example/${id}.png` : null);

/** Blocks of every kind the rich view holds, repeated until the body runs to many pieces. */
function body_of(blocks: number): string {
  const kinds = [
    (i: number) => `## Phase ${i}\n\n`,
    (i: number) => `| Mechanic | Aki |\n| :-- | --: |\n| Tower ${i} | **N** |\n\n`,
    (i: number) => `- First at 0:${String(i % 60).padStart(2, '0')}\n- Then [link](https://example.com/${i}) and www.example.com/${i}\n\n`,
    (i: number) => `1. one ${i}\n2. two\n\n> quoted *${i}*\n\n`,
    (i: number) => `\`\`\`js\nlet x = ${i};\n\`\`\`\n\n---\n\n`,
    (i: number) => `Text with a note[^n${i}] and ![pic](lorvek:${IMAGE}) and <b>raw</b> ~~gone~~.\n\n[^n${i}]: The note ${i}.\n\n`
  ];
  return Array.from({ length: blocks }, (_, i) => kinds[i % kinds.length](i)).join('');
}

function editor_with(content: string): Editor {
  return make({ element: document.body.appendChild(document.createElement('div')), content, editable: false });
}

/** The editor after filling: the first piece opens it, the rest come in turns. */
async function filled(body: string, between: (editor: Editor) => void = () => {}) {
  const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
  const editor = editor_with(pieces[0] ?? '');
  const updates: unknown[] = [];
  editor.on('update', (u) => updates.push(u));
  let turns = 0;
  const done = await fill_rich_editor(editor, pieces.slice(1), {
    nextTurn: async () => {
      turns++;
      between(editor);
    },
    cancelled: () => false
  });
  return { editor, pieces, done, updates, turns };
}

describe('filling the rich view in turns', () => {
  it.each([
    ['an empty body', ''],
    ['one short paragraph', 'Opening words'],
    ['a body of many pieces', body_of(600)]
  ])('%s ends as the whole HTML read at once', async (_, body) => {
    const whole = editor_with(editor_html_of(body, resolve));
    const { editor, pieces, done, updates } = await filled(body);
    try {
      expect(done).toBe(true);
      if (body.length > 10_000) expect(pieces.length).toBeGreaterThan(10);
      expect(editor.getJSON()).toEqual(whole.getJSON());
      expect(editor.getHTML()).toBe(whole.getHTML());
      // Filling is no edit: nothing to save, nothing to undo.
      expect(updates).toEqual([]);
      expect(editor.can().undo()).toBe(false);
    } finally {
      editor.destroy();
      whole.destroy();
    }
  });

  it('keeps filling before the closing paragraph a click makes meanwhile', async () => {
    const body = body_of(300);
    const whole = editor_with(editor_html_of(body, resolve));
    // A selection change runs the editor's own additions, as a click in the view would.
    const { editor, turns } = await filled(body, (e) => void e.commands.setTextSelection(1));
    try {
      expect(turns).toBeGreaterThan(1);
      const json = editor.getJSON().content ?? [];
      const expected = whole.getJSON().content ?? [];
      expect(json.slice(0, expected.length)).toEqual(expected);
      expect(json.slice(expected.length)).toEqual(expected.at(-1)?.type === 'paragraph' ? [] : [{ type: 'paragraph' }]);
    } finally {
      editor.destroy();
      whole.destroy();
    }
  });

  it('stops when cancelled, and a reload goes back as one undo step', async () => {
    const body = body_of(300);
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    const editor = editor_with('<p>Before</p>');
    try {
      let turns = 0;
      expect(await fill_rich_editor(editor, pieces, { nextTurn: async () => void turns++, cancelled: () => turns >= 2 })).toBe(false);
      const all = editor_with(editor_html_of(body, resolve));
      expect(editor.getJSON().content?.length).toBeLessThan((all.getJSON().content?.length ?? 0) + 1);
      all.destroy();

    } finally {
      editor.destroy();
    }
    const mine = editor_with('<p>Mine</p>');
    const whole = editor_with(editor_html_of(body, resolve));
    try {
      mine.commands.setContent(pieces[0], { emitUpdate: false });
      expect(await fill_rich_editor(mine, pieces.slice(1), { nextTurn: async () => {}, cancelled: () => false, undoable: true })).toBe(true);
      expect(mine.getHTML()).toBe(whole.getHTML());
      mine.commands.undo();
      expect(mine.getHTML()).toBe('<p>Mine</p>');
    } finally {
      mine.destroy();
      whole.destroy();
    }
  });
});
