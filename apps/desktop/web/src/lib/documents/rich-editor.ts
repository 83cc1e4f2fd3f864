/** The rich view's editor: its extensions and settings, loaded on demand (the editor's code is
 * fetched only when someone edits). */
import type { Editor, EditorOptions } from '@tiptap/core';
import type { Node as ProseMirrorNode, NodeType } from '@tiptap/pm/model';
import type { Transaction } from '@tiptap/pm/state';
import { IMAGE_DATA_ATTRIBUTE } from './markdown';

export type RichEditorOptions = Pick<Partial<EditorOptions>, 'element' | 'content' | 'editable' | 'editorProps' | 'onUpdate' | 'onTransaction'>;

/** The node that holds a run of a long body's top-level blocks. A text whose top holds thousands of
 * blocks costs the page at every change in proportion to all of them (the editor compares them all,
 * the browser lays them all out and draws them again); held in runs of a few hundred, it costs in
 * proportion to the runs and the one run changed. Runs are no part of what the body says: the HTML
 * the Markdown writer gets holds a run's blocks as its own (see `writer_html`); no HTML is ever read
 * into a run; and before a key or a tool acts, the blocks around the selection are taken out of
 * their runs, so that an edit meets the blocks as a flat text has them. */
export const BLOCK_RUN = 'blockRun';
/** Marks a run in the editor's HTML (the rich view's styles lay runs out by it). */
const RUN_ATTRIBUTE = 'data-lorvek-run';

/** Loads the editor and its extensions (at once), then gives the function that makes a rich editor
 * with them: the basic text kit without underline, headings 1 to 4, links that do not open on a
 * click; pictures that keep their id; tables; runs of blocks. */
export async function load_rich_editor(): Promise<(options: RichEditorOptions) => Editor> {
  const [core, kit, image, table, pmState] = await Promise.all([
    import('@tiptap/core'),
    import('@tiptap/starter-kit'),
    import('@tiptap/extension-image'),
    import('@tiptap/extension-table'),
    import('@tiptap/pm/state')
  ]);
  const LorvekImage = image.Image.extend({
    addAttributes() {
      return {
        ...this.parent?.(),
        [IMAGE_DATA_ATTRIBUTE]: {
          default: null,
          parseHTML: (el: HTMLElement) => el.getAttribute(IMAGE_DATA_ATTRIBUTE),
          renderHTML: (attrs: Record<string, unknown>) =>
            attrs[IMAGE_DATA_ATTRIBUTE] ? { [IMAGE_DATA_ATTRIBUTE]: String(attrs[IMAGE_DATA_ATTRIBUTE]) } : {}
        }
      };
    }
  });
  const TopNode = core.Node.create({ name: 'doc', topNode: true, content: `(block | ${BLOCK_RUN})+` });
  // No parse rule: runs are made by the filling alone, never read from HTML (a pasted one is read
  // as its blocks).
  const BlockRun = core.Node.create({
    name: BLOCK_RUN,
    content: 'block+',
    selectable: false,
    renderHTML: () => ['div', { [RUN_ATTRIBUTE]: '' }, 0]
  });
  // Ahead of every key binding: the blocks a key may act on lie flat by the time it does.
  const FlatForKeys = core.Extension.create({
    name: 'flatForKeys',
    priority: 10_000,
    addProseMirrorPlugins() {
      return [
        new pmState.Plugin({
          props: {
            handleKeyDown: (view, event) => {
              // An input method's text goes into the block it began in: nothing is rebuilt under it.
              if (view.composing || event.isComposing) return false;
              const tr = view.state.tr;
              if (lay_flat_around_selection(tr)) view.dispatch(structure_only(tr));
              return false;
            }
          }
        })
      ];
    }
  });
  return (options) =>
    new core.Editor({
      ...options,
      extensions: [
        kit.StarterKit.configure({
          document: false,
          underline: false,
          heading: { levels: [1, 2, 3, 4] },
          link: { openOnClick: false, autolink: true, protocols: ['http', 'https', 'mailto'] },
          // A text ends in a run only while a long body fills in; the closing paragraph waits for
          // the body's last blocks, which come in flat.
          trailingNode: { notAfter: [BLOCK_RUN] }
        }),
        TopNode,
        BlockRun,
        FlatForKeys,
        LorvekImage,
        table.TableKit.configure({ table: { resizable: false } })
      ]
    });
}

/** A change of structure alone: no edit of the user's, nothing to undo, save or link. */
function structure_only(tr: Transaction): Transaction {
  return tr.setMeta('addToHistory', false).setMeta('preventUpdate', true).setMeta('preventAutolink', true);
}

/** Lays flat the blocks around the editor's selection (see `lay_flat_around_selection`), as a
 * change of structure alone. Runs before a tool of the toolbar acts. */
export function flatten_around_selection(editor: Editor): void {
  const tr = editor.state.tr;
  if (lay_flat_around_selection(tr)) editor.view.dispatch(structure_only(tr));
}

/** A top-level block of the text: a block at the top (`child` -1) or the block `child` of the run at
 * the top. */
type Spot = { top: number; child: number };

const is_run = (node: ProseMirrorNode | null | undefined) => node?.type.name === BLOCK_RUN;

function spot_at(doc: ProseMirrorNode, pos: number): Spot {
  const $pos = doc.resolve(pos);
  const top = Math.min($pos.index(0), doc.childCount - 1);
  const node = doc.child(top);
  if (!is_run(node)) return { top, child: -1 };
  if ($pos.depth === 0) return { top, child: $pos.index(0) > top ? node.childCount - 1 : 0 };
  return { top, child: Math.min($pos.index(1), node.childCount - 1) };
}

function neighbour(doc: ProseMirrorNode, at: Spot, dir: -1 | 1): Spot | null {
  if (at.child >= 0 && at.child + dir >= 0 && at.child + dir < doc.child(at.top).childCount) return { top: at.top, child: at.child + dir };
  const top = at.top + dir;
  if (top < 0 || top >= doc.childCount) return null;
  const node = doc.child(top);
  return is_run(node) ? { top, child: dir > 0 ? 0 : node.childCount - 1 } : { top, child: -1 };
}

/** How many top-level blocks lie from `a` to `b`, both counted. */
function blocks_between(doc: ProseMirrorNode, a: Spot, b: Spot): number {
  let n = 0;
  for (let top = a.top; top <= b.top; top++) {
    const node = doc.child(top);
    if (!is_run(node)) n++;
    else n += (top === b.top ? b.child + 1 : node.childCount) - (top === a.top ? a.child : 0);
  }
  return n;
}

/** Takes the blocks from `a` to `b` out of the runs that hold them (a run whose blocks all go
 * leaves no trace; one left with blocks on both sides becomes two). */
function lift_out(tr: Transaction, a: Spot, b: Spot): void {
  const starts: number[] = [];
  for (let top = 0, pos = 0; top <= b.top; pos += tr.doc.child(top++).nodeSize) starts.push(pos);
  // From the last run back, so that the places of those before stay as they are.
  for (let top = b.top; top >= a.top; top--) {
    const run = tr.doc.child(top);
    if (!is_run(run)) continue;
    const first = top === a.top ? a.child : 0;
    const last = top === b.top ? b.child : run.childCount - 1;
    let from = starts[top] + 1;
    for (let i = 0; i < first; i++) from += run.child(i).nodeSize;
    let to = from;
    for (let i = first; i <= last; i++) to += run.child(i).nodeSize;
    const range = tr.doc.resolve(from).blockRange(tr.doc.resolve(to));
    if (range) tr.lift(range, 0);
  }
}

/** A selection wider than this many blocks has only the blocks around its two ends laid flat. */
const FLAT_SPAN = 400;

/** Adds to `tr` what takes the blocks an edit at its selection may reach out of their runs: the
 * blocks the selection touches and the one before and after, as long as they are not all inside
 * one run (an edit there meets the run's blocks as it would meet a flat text's). True when it
 * changed something. */
function lay_flat_around_selection(tr: Transaction): boolean {
  const steps = tr.steps.length;
  const { from, to } = tr.selection;
  const near = (start: number, end: number) => {
    const doc = tr.doc;
    const first = spot_at(doc, start);
    const last = spot_at(doc, end);
    const a = neighbour(doc, first, -1) ?? first;
    const b = neighbour(doc, last, 1) ?? last;
    if (a.top === b.top && a.child >= 0) return;
    lift_out(tr, a, b);
  };
  if (blocks_between(tr.doc, spot_at(tr.doc, from), spot_at(tr.doc, to)) <= FLAT_SPAN) near(from, to);
  else {
    near(to, to);
    near(from, from);
  }
  return tr.steps.length > steps;
}

/** The HTML of blocks already written out, by block: a text's blocks are kept as they are until
 * edited, so that writing a long text out again writes only the blocks changed since. */
const written = new WeakMap<ProseMirrorNode, string>();

/** How long one turn of writing a text out may run before it gives the page its next turn. */
const WRITE_TURN_MS = 4;

/** Writes out the blocks of `doc` not written before, a few a turn; gives every block's HTML in
 * order, or null once `cancelled`. */
async function write_blocks(doc: ProseMirrorNode, nextTurn: () => Promise<void>, cancelled: () => boolean): Promise<string[] | null> {
  const { DOMSerializer } = await import('@tiptap/pm/model');
  const serializer = DOMSerializer.fromSchema(doc.type.schema);
  const scratch = document.implementation.createHTMLDocument();
  const box = scratch.createElement('div');
  const blocks: ProseMirrorNode[] = [];
  doc.forEach((top) => (is_run(top) ? top.forEach((block) => void blocks.push(block)) : void blocks.push(top)));
  const parts: string[] = [];
  let started = performance.now();
  for (const block of blocks) {
    let html = written.get(block);
    if (html === undefined) {
      if (performance.now() - started > WRITE_TURN_MS) {
        await nextTurn();
        if (cancelled()) return null;
        started = performance.now();
      }
      box.appendChild(serializer.serializeNode(block, { document: scratch }));
      html = box.innerHTML;
      box.replaceChildren();
      written.set(block, html);
    }
    parts.push(html);
  }
  return parts;
}

/** The HTML of `doc` for the Markdown writer: the editor's HTML with its runs read as the blocks
 * they hold. Written a few blocks a turn, and only for blocks not written before, so that no save
 * holds up the page, and one after an edit writes little. */
export async function writer_html(doc: ProseMirrorNode, nextTurn: () => Promise<void>): Promise<string> {
  return ((await write_blocks(doc, nextTurn, () => false)) ?? []).join('');
}

/** Writes out the blocks of `doc` ahead of the first save, a few a turn, until `cancelled`. */
export async function write_ahead(doc: ProseMirrorNode, nextTurn: () => Promise<void>, cancelled: () => boolean): Promise<void> {
  await write_blocks(doc, nextTurn, cancelled);
}

/** How long one turn of filling the rich view may run, reading pieces and putting them in, before
 * it gives the page its next frame. */
const FILL_TURN_MS = 5;

/** How a long body is held: flat up to `after` top-level blocks, the rest in runs of `size`. */
export interface RunLayout {
  after: number;
  size: number;
}

const RUNS: RunLayout = { after: 1_000, size: 200 };

export interface FillOptions {
  /** Waits for the page's next turn between runs of pieces. */
  nextTurn: () => Promise<void>;
  /** True once the filling is no longer wanted (a newer body, the view gone). */
  cancelled: () => boolean;
  /** The pieces go into the undo step of the change that put the first one in (a reload);
   * otherwise they stay out of the undo history, as the content an editor opens with does. */
  undoable?: boolean;
  /** The editor holds only the empty paragraph it was made with: the first pieces take its place
   * (unless an edit got into it meanwhile). */
  opening?: boolean;
  runs?: RunLayout;
}

/** Puts `nodes` in at `end` (a place at the top of the text): flat while the text is short and
 * when they are the body's last (so that the text ends as the body does), else into the run that
 * ends there until it is full, then in new runs. Gives where the added ones end. */
function place(tr: Transaction, end: number, nodes: ProseMirrorNode[], last: boolean, run: NodeType, runs: RunLayout): number {
  const size = (list: ProseMirrorNode[]) => list.reduce((n, node) => n + node.nodeSize, 0);
  const $end = tr.doc.resolve(end);
  if (last || tr.doc.childCount < runs.after || $end.depth > 0) {
    tr.insert(end, nodes);
    return end + size(nodes);
  }
  let at = 0;
  const open = $end.nodeBefore;
  if (open && open.type === run && open.childCount < runs.size) {
    const more = nodes.slice(0, runs.size - open.childCount);
    tr.insert(end - 1, more);
    end += size(more);
    at = more.length;
  }
  for (; at < nodes.length; at += runs.size) {
    const next = run.create(null, nodes.slice(at, at + runs.size));
    tr.insert(end, next);
    end += next.nodeSize;
  }
  return end;
}

/** Adds the rest of a body's pieces (runs of whole top-level blocks of the editor's HTML, as text
 * or as the pieces of a rendering, read out as they are placed) after the content the editor holds,
 * a few a turn, each read as the editor reads its opening content: so neither reading nor drawing a
 * large body holds up the page at once, and the document ends up holding the blocks the whole HTML
 * gives, past the first thousand in runs (see BLOCK_RUN) but for those of the last turn. The
 * additions are no user edits: they send no update, make no links and add no closing paragraph.
 * Resolves true once every piece is in, false when cancelled. */
export async function fill_rich_editor(
  editor: Editor,
  pieces: readonly (string | { readonly html: string })[],
  { nextTurn, cancelled, undoable = false, opening = false, runs = RUNS }: FillOptions
): Promise<boolean> {
  const [{ createNodeFromContent }, { Selection }] = await Promise.all([import('@tiptap/core'), import('@tiptap/pm/state')]);
  const run = editor.schema.nodes[BLOCK_RUN];
  // Where the next piece goes: the end of what was filled in so far, kept across any change made
  // meanwhile (a closing paragraph the editor adds after a click goes after it, so it stays last).
  let end = editor.state.doc.content.size;
  const since = editor.state.tr.time;
  const standIn = opening ? editor.state.doc : null;
  const moved = ({ transaction, appendedTransactions }: { transaction: Transaction; appendedTransactions: Transaction[] }) => {
    for (const tr of [transaction, ...appendedTransactions]) if (!tr.getMeta(FILLING)) end = tr.mapping.map(end, -1);
  };
  const filling = (tr: Transaction) => {
    tr.setMeta(FILLING, true).setMeta('preventUpdate', true).setMeta('preventAutolink', true).setMeta('skipTrailingNode', true);
    if (undoable) tr.setTime(since);
    else tr.setMeta('addToHistory', false);
    return tr;
  };
  // How long putting blocks in takes per millisecond of reading them, as the turns so far took:
  // a turn stops reading when what it read and what putting it in will take fill the turn.
  let placing = 1;
  editor.on('transaction', moved);
  try {
    for (let at = 0; at < pieces.length; ) {
      await nextTurn();
      if (cancelled() || editor.isDestroyed) return false;
      // The pieces read in one turn go in as one change: the editor redraws and the page lays out
      // once a turn.
      const tr = editor.state.tr;
      const started = performance.now();
      const nodes: ProseMirrorNode[] = [];
      do {
        const piece = pieces[at++];
        const doc = createNodeFromContent(typeof piece === 'string' ? piece : piece.html, editor.schema, { slice: false, parseOptions: editor.options.parseOptions }) as ProseMirrorNode;
        doc.content.forEach((node) => void nodes.push(node));
      } while (at < pieces.length && (performance.now() - started) * (1 + placing) < FILL_TURN_MS);
      const read = performance.now();
      if (standIn && tr.doc.eq(standIn) && nodes.length > 0) {
        // The selection stays at the start, as in an editor opened with the text.
        tr.replaceWith(0, tr.doc.content.size, nodes).setSelection(Selection.atStart(tr.doc));
        end = tr.doc.content.size;
      } else end = place(tr, end, nodes, at === pieces.length, run, runs);
      editor.view.dispatch(filling(tr));
      placing = (placing + (performance.now() - read) / Math.max(read - started, 0.1)) / 2;
    }
    return !cancelled() && !editor.isDestroyed;
  } finally {
    editor.off('transaction', moved);
  }
}

const FILLING = 'lorvekFilling';
