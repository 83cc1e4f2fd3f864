// @vitest-environment jsdom
/** The rich view reads a large body in a turn at a time: the document it ends with must be the one
 * the whole HTML gives at once, and the filling must be no edit of the user's. A long body's blocks
 * are held in runs, which an edit must meet as the blocks of a flat text. */
import { beforeAll, describe, expect, it } from 'vitest';
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { editor_html_of, render_document } from './markdown';
import { markdown_of_editor_html } from './editor-markdown';
import { BLOCK_RUN, fill_rich_editor, flatten_around_selection, load_rich_editor, reform_runs, reload_content, writer_html } from './rich-editor';

/** Runs start past a dozen blocks here, not a thousand: what an edit meets at a run's edge is the
 * same, and the texts stay small enough to check cheaply. */
const RUNS = { after: 12, size: 4, span: 40 };

let make: Awaited<ReturnType<typeof load_rich_editor>>;
beforeAll(async () => {
  make = await load_rich_editor(RUNS);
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

/** An editor as the rich view makes it, to edit in. */
function editable_with(content: string): Editor {
  return make({ element: document.body.appendChild(document.createElement('div')), content });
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
    ['a body of many pieces', body_of(200)]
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

  it('an editor opened empty takes the first pieces in place of its paragraph, but keeps one typed into', async () => {
    const body = body_of(90);
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    const whole = editor_with(editor_html_of(body, resolve));
    const opened = editor_with('');
    const typed = editor_with('');
    try {
      expect(await fill_rich_editor(opened, pieces, { nextTurn: async () => {}, cancelled: () => false, opening: true })).toBe(true);
      expect(opened.getJSON()).toEqual(whole.getJSON());
      expect(opened.state.selection.from).toBe(1);
      expect(opened.can().undo()).toBe(false);
      // Text an input method put in before the first turn stays, ahead of the body.
      let turns = 0;
      const between = async () => void (turns++ === 0 && typed.commands.insertContent('Typed'));
      expect(await fill_rich_editor(typed, pieces, { nextTurn: between, cancelled: () => false, opening: true })).toBe(true);
      expect(typed.getJSON().content).toEqual([{ type: 'paragraph', content: [{ type: 'text', text: 'Typed' }] }, ...(whole.getJSON().content ?? [])]);
    } finally {
      opened.destroy();
      typed.destroy();
      whole.destroy();
    }
  });

  it('keeps filling before the closing paragraph a click makes meanwhile', async () => {
    // Every piece ends in a table, so a click between turns always makes a closing paragraph.
    const body = Array.from({ length: 120 }, (_, i) => `## Phase ${i}\n\n| Mechanic | Aki |\n| :-- | --: |\n| Tower ${i} | **N** |\n\n`).join('');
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
    const body = body_of(90);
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

/** The top-level blocks of a text, read through its runs. */
function blocks_of(editor: Editor) {
  return (editor.getJSON().content ?? []).flatMap((node) => (node.type === BLOCK_RUN ? (node.content ?? []) : [node]));
}

/** The edges of runs that lie after a block with no paragraph's space after it (the rich view's
 * styles give the space on either side of an edge as a flat text has it only after such a block). */
function edges_that_do_not_fit(editor: Editor): string[] {
  const spaced = ['paragraph', 'bulletList', 'orderedList', 'blockquote', 'codeBlock'];
  const doc = editor.state.doc;
  const wrong: string[] = [];
  const last_of = (i: number) => (doc.child(i).type.name === BLOCK_RUN ? doc.child(i).lastChild : doc.child(i));
  doc.forEach((top, _, i) => {
    if (top.type.name !== BLOCK_RUN) return;
    if (i > 0 && !spaced.includes(last_of(i - 1)?.type.name ?? '')) wrong.push(`before run ${i}: ${last_of(i - 1)?.type.name}`);
    if (i < doc.childCount - 1 && !spaced.includes(top.lastChild?.type.name ?? '')) wrong.push(`after run ${i}: ${top.lastChild?.type.name}`);
  });
  return wrong;
}

const runs_in = (editor: Editor) => (editor.getJSON().content ?? []).filter((node) => node.type === BLOCK_RUN).length;

/** Where the `index`th top-level block starts, read through the runs. */
function block_start(editor: Editor, index: number): number {
  const starts: number[] = [];
  editor.state.doc.forEach((top, offset) => {
    if (top.type.name !== BLOCK_RUN) starts.push(offset);
    else top.forEach((_, inner) => void starts.push(offset + 1 + inner));
  });
  return starts[index];
}

const block_end = (editor: Editor, index: number) => {
  const start = block_start(editor, index);
  return start + (editor.state.doc.nodeAt(start)?.nodeSize ?? 0);
};

/** Puts the cursor in the text nearest `pos`. */
const put_cursor = (editor: Editor, pos: number) =>
  editor.commands.command(({ tr }) => {
    tr.setSelection(TextSelection.near(tr.doc.resolve(pos)));
    return true;
  });

const press = (editor: Editor, key: string, with_keys: KeyboardEventInit = {}) =>
  editor.view.someProp('handleKeyDown', (handle) => handle(editor.view, new KeyboardEvent('keydown', { key, bubbles: true, ...with_keys })));

describe('a long body held in runs', () => {
  const saved = (editor: Editor) => markdown_of_editor_html(editor.getHTML());

  it('ends with the blocks and the Markdown of the whole HTML, and its last blocks flat', async () => {
    const body = body_of(90);
    const whole = editor_with(editor_html_of(body, resolve));
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    const editor = editor_with(pieces[0]);
    const updates: unknown[] = [];
    editor.on('update', (u) => updates.push(u));
    try {
      expect(await fill_rich_editor(editor, pieces.slice(1), { nextTurn: async () => {}, cancelled: () => false, runs: RUNS })).toBe(true);
      expect(runs_in(editor)).toBeGreaterThan(10);
      expect(blocks_of(editor)).toEqual(whole.getJSON().content);
      expect(saved(editor)).toBe(saved(whole));
      expect(editor.state.doc.lastChild?.type.name).not.toBe(BLOCK_RUN);
      expect(edges_that_do_not_fit(editor)).toEqual([]);
      expect(updates).toEqual([]);
      expect(editor.can().undo()).toBe(false);
    } finally {
      editor.destroy();
      whole.destroy();
    }
  });

  it('gives the Markdown writer the whole HTML, read through the runs, also after an edit', async () => {
    const body = body_of(90);
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    const held = editable_with(pieces[0]);
    const flat = editable_with(editor_html_of(body, resolve));
    const turn = async () => {};
    try {
      expect(await fill_rich_editor(held, pieces.slice(1), { nextTurn: turn, cancelled: () => false, runs: RUNS })).toBe(true);
      expect(runs_in(held)).toBeGreaterThan(10);
      expect(await writer_html(flat.state.doc, turn)).toBe(flat.getHTML());
      expect(await writer_html(held.state.doc, turn)).toBe(flat.getHTML());
      // A block written before and edited since is written again.
      for (const e of [held, flat]) {
        e.commands.setTextSelection(block_start(e, 60) + 2);
        e.commands.insertContent('edited ');
      }
      expect(flat.getHTML()).toContain('edited ');
      expect(await writer_html(flat.state.doc, turn)).toBe(flat.getHTML());
      expect(await writer_html(held.state.doc, turn)).toBe(flat.getHTML());
    } finally {
      held.destroy();
      flat.destroy();
    }
  });

  // Each edit is made at the edge of a run in the text held in runs, and at the same place in the
  // same text held flat: both must end the same, and go back the same. `edge` is the first block of
  // the second run, `tail` the first block after the last run.
  // Long enough paragraphs that the body comes in several pieces.
  const PARAGRAPHS = Array.from({ length: 90 }, (_, i) => `Paragraph ${i} with *some* words. ${'More of the plan for the pull. '.repeat(5)}`).join('\n\n');
  type Edges = { edge: number; tail: number };
  type Edit = [name: string, place: (e: Editor, at: Edges) => unknown, edit: (e: Editor) => unknown, wide?: 'wide'];
  it.each<Edit>([
    ['Backspace at the start of a run', (e, at) => e.commands.setTextSelection(block_start(e, at.edge) + 1), (e) => press(e, 'Backspace')],
    ['Delete at the end of a run', (e, at) => e.commands.setTextSelection(block_end(e, at.edge - 1) - 1), (e) => press(e, 'Delete')],
    ['Backspace at the start of the blocks after the runs', (e, at) => e.commands.setTextSelection(block_start(e, at.tail) + 1), (e) => press(e, 'Backspace')],
    ['Enter at the start of a run', (e, at) => e.commands.setTextSelection(block_start(e, at.edge) + 1), (e) => press(e, 'Enter')],
    [
      'deleting a selection from one run into the next',
      (e, at) => e.commands.setTextSelection({ from: block_start(e, at.edge - 2) + 4, to: block_start(e, at.edge + 1) + 4 }),
      (e) => press(e, 'Backspace')
    ],
    ...(['toggleBulletList', 'toggleBlockquote'] as const).map((tool): Edit => [
      `the ${tool} tool over a run’s edge`,
      (e, at) => e.commands.setTextSelection({ from: block_start(e, at.edge - 1) + 4, to: block_start(e, at.edge) + 4 }),
      (e) => {
        flatten_around_selection(e);
        e.chain().focus()[tool]().run();
      }
    ]),
    // A selection of every block: the tool and its shortcut reach all of them; typing over or
    // deleting it meets only its ends.
    [
      'the list tool over the whole text',
      (e) => e.commands.selectAll(),
      (e) => {
        flatten_around_selection(e);
        e.chain().focus().toggleBulletList().run();
      },
      'wide'
    ],
    ['the quote shortcut over the whole text', (e) => e.commands.selectAll(), (e) => press(e, 'b', { ctrlKey: true, shiftKey: true }), 'wide'],
    ['Backspace over most of the text', (e, at) => e.commands.setTextSelection({ from: block_start(e, 3) + 2, to: block_start(e, at.tail) + 3 }), (e) => press(e, 'Backspace'), 'wide']
  ])('%s acts as in a flat text', async (_, place, edit, wide) => {
    const pieces = render_document(PARAGRAPHS, resolve, true, true).pieces.map((p) => p.html);
    const held = editable_with(pieces[0]);
    const flat = editable_with(editor_html_of(PARAGRAPHS, resolve));
    try {
      expect(await fill_rich_editor(held, pieces.slice(1), { nextTurn: async () => {}, cancelled: () => false, runs: RUNS })).toBe(true);
      // Where each run starts and where the blocks after the last one start, read through the runs.
      const starts: number[] = [];
      let seen = 0;
      let tail = 0;
      held.state.doc.forEach((top) => {
        if (top.type.name === BLOCK_RUN) starts.push(seen);
        seen += top.type.name === BLOCK_RUN ? top.childCount : 1;
        if (top.type.name === BLOCK_RUN) tail = seen;
      });
      const at = { edge: starts[1], tail };
      expect(starts.length).toBeGreaterThan(3);
      expect(tail).toBeLessThan(seen);
      const before = saved(flat);
      const blocks = blocks_of(flat);
      expect(saved(held)).toBe(before);
      for (const e of [held, flat]) {
        place(e, at);
        edit(e);
      }
      expect(blocks_of(flat)).not.toEqual(blocks);
      expect(saved(held)).toBe(saved(flat));
      expect(blocks_of(held)).toEqual(blocks_of(flat));
      // Only the blocks around the edit came out of their runs.
      if (!wide) expect(runs_in(held)).toBeGreaterThan(2);
      expect(edges_that_do_not_fit(held)).toEqual([]);
      held.commands.undo();
      flat.commands.undo();
      expect(saved(held)).toBe(before);
      expect(saved(flat)).toBe(before);
    } finally {
      held.destroy();
      flat.destroy();
    }
  });

  it('forms its runs again after edits laid blocks flat and put many in, keeping the text, the selection and undo', async () => {
    const body = body_of(90);
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    const held = editable_with(pieces[0]);
    try {
      expect(await fill_rich_editor(held, pieces.slice(1), { nextTurn: async () => {}, cancelled: () => false, runs: RUNS })).toBe(true);
      const before = saved(held);
      // Edits at the first block of many runs lay blocks flat; a paste of many paragraphs into a run
      // makes it far longer than a run's size, and one at the top makes a long flat stretch.
      const starts: number[] = [];
      let seen = 0;
      held.state.doc.forEach((top) => {
        if (top.type.name === BLOCK_RUN) starts.push(seen);
        seen += top.type.name === BLOCK_RUN ? top.childCount : 1;
      });
      for (const at of starts.slice(1, 12).reverse()) {
        put_cursor(held, block_start(held, at) + 1);
        press(held, 'Enter');
      }
      const many = Array.from({ length: 40 }, (_, i) => `<p>Pasted ${i}</p>`).join('');
      put_cursor(held, block_start(held, starts[3] + 2) + 1);
      held.commands.insertContent(many);
      put_cursor(held, block_end(held, seen - 30) - 1);
      held.commands.insertContent(many);
      put_cursor(held, block_start(held, 40) + 1);
      // Blocks at the top past the first ones, which are flat in any case.
      const flat_past_first = () => {
        let blocks = 0;
        let flat = 0;
        held.state.doc.forEach((top) => {
          if (top.type.name === BLOCK_RUN) blocks += top.childCount;
          else if (blocks++ >= RUNS.after) flat++;
        });
        return flat;
      };
      const flatBefore = flat_past_first();
      const longest = () => Math.max(...(held.getJSON().content ?? []).map((n) => (n.type === BLOCK_RUN ? (n.content?.length ?? 0) : 0)));
      expect(longest()).toBeGreaterThan(2 * RUNS.size);
      const edited = { blocks: blocks_of(held), saved: saved(held), selection: held.state.selection.from, text: held.state.doc.textBetween(held.state.selection.from, held.state.selection.from + 12) };
      let rounds = 0;
      for (; rounds < 200; rounds++) {
        const tr = held.state.tr;
        if (!reform_runs(tr, RUNS)) break;
        held.view.dispatch(tr.setMeta('addToHistory', false));
      }
      expect(rounds).toBeGreaterThan(0);
      expect(rounds).toBeLessThan(200);
      expect(blocks_of(held)).toEqual(edited.blocks);
      expect(saved(held)).toBe(edited.saved);
      expect(flat_past_first()).toBeLessThan(flatBefore / 4);
      expect(longest()).toBeLessThanOrEqual(2 * RUNS.size);
      expect(edges_that_do_not_fit(held)).toEqual([]);
      expect(held.state.doc.textBetween(held.state.selection.from, held.state.selection.from + 12)).toBe(edited.text);
      // Undo goes back over the edits as before.
      for (let n = 0; n < 20 && held.can().undo(); n++) held.commands.undo();
      expect(saved(held)).toBe(before);
    } finally {
      held.destroy();
    }
  });
});

describe('reloading the rich view', () => {
  it('ends as the whole HTML when the first piece ends in a heading', async () => {
    const body = Array.from({ length: 400 }, (_, i) => (i % 2 ? `## Heading ${i}` : `Paragraph ${i}.`)).join('\n\n') + '\n\n## Last';
    const pieces = render_document(body, resolve, true, true).pieces.map((p) => p.html);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces[0]).toMatch(/<\/h2>\s*$/);
    const whole = editor_with(editor_html_of(body, resolve));
    const mine = editable_with('<p>Mine</p>');
    try {
      reload_content(mine, pieces[0]);
      expect(await fill_rich_editor(mine, pieces.slice(1), { nextTurn: async () => {}, cancelled: () => false, undoable: true })).toBe(true);
      expect(blocks_of(mine)).toEqual(whole.getJSON().content);
      mine.commands.undo();
      expect(mine.getHTML()).toBe('<p>Mine</p>');
    } finally {
      mine.destroy();
      whole.destroy();
    }
  });
});
