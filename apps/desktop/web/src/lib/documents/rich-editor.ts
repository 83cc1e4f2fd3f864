/** The rich view's editor: its extensions and settings, loaded on demand (the editor's code is
 * fetched only when someone edits). */
import type { Editor, EditorOptions } from '@tiptap/core';
import type { Node as ProseMirrorNode, NodeType } from '@tiptap/pm/model';
import type { Transaction } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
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
export async function load_rich_editor(runs: RunLayout = RUNS): Promise<(options: RichEditorOptions) => Editor> {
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
  const edits = new pmState.PluginKey<number>('lorvekEdits');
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
              if (lay_flat_around_selection(tr, shapes_blocks(event), runs.span)) view.dispatch(structure_only(tr));
              return false;
            }
          }
        }),
        // Counts the user's edits; a while after the last, the runs are formed again.
        new pmState.Plugin({
          key: edits,
          state: {
            init: () => 0,
            apply: (tr, count: number) => (tr.docChanged && !tr.getMeta(STRUCTURE) && !tr.getMeta(FILLING) ? count + 1 : count)
          },
          view: () => {
            let timer: ReturnType<typeof setTimeout> | undefined;
            return {
              update: (view, previous) => {
                if (edits.getState(view.state) === edits.getState(previous)) return;
                clearTimeout(timer);
                timer = setTimeout(() => reform_while_idle(view, runs), REFORM_DELAY_MS);
              },
              destroy: () => clearTimeout(timer)
            };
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

/** Marks a change of the runs alone. */
const STRUCTURE = 'lorvekRuns';

/** A change of structure alone: no edit of the user's, nothing to undo, save or link. */
function structure_only(tr: Transaction): Transaction {
  return tr.setMeta(STRUCTURE, true).setMeta('addToHistory', false).setMeta('preventUpdate', true).setMeta('preventAutolink', true);
}

/** Lays flat every block the editor's selection touches and the one on either side (see
 * `lay_flat_around_selection`), as a change of structure alone. Runs before a tool of the toolbar
 * acts: a tool wraps or turns every block of the selection. */
export function flatten_around_selection(editor: Editor): void {
  const tr = editor.state.tr;
  if (lay_flat_around_selection(tr, true)) editor.view.dispatch(structure_only(tr));
}

/** Keys that leave the blocks of a selection as they are, or only take them out (typing over it,
 * deleting it, pasting over it, copying, undoing), need only its two ends laid flat; a shortcut of
 * a tool (Ctrl+Shift+8 for a list, Ctrl+Alt+1 for a heading …) acts on every block in it. */
function shapes_blocks(event: KeyboardEvent): boolean {
  if (!(event.ctrlKey || event.metaKey || event.altKey)) return false;
  return !/^(?:[acvxyz]|Control|Meta|Alt|AltGraph|Shift|Arrow\w+|Home|End|Page\w+|Escape|Tab)$/i.test(event.key);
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

/** The blocks after which a paragraph's space follows. A run's edge lies only after one of them
 * (the rich view's styles give a run a paragraph's space after it, and take a heading's space above
 * from that): the space on either side of the edge is then the one a flat text has. */
const PARAGRAPH_SPACED = new Set(['paragraph', 'bulletList', 'orderedList', 'blockquote', 'codeBlock']);
const edge_fits_after = (node: ProseMirrorNode | null | undefined) => !!node && PARAGRAPH_SPACED.has(node.type.name);
/** How many blocks past where it should lie a run's edge may move while it looks for a block it
 * fits after; a text of no such blocks has its edges where they fall. */
const EDGE_SLACK = 32;

/** Adds to `tr` what takes the blocks an edit at its selection may reach out of their runs: the
 * blocks from the one before the selection to the one after it, as long as they are not all inside
 * one run (an edit there meets the run's blocks as it would meet a flat text's). Unless `whole`, a
 * selection of many blocks has only its two ends laid flat, which is all that typing over it or
 * deleting it meets. True when it changed something. */
function lay_flat_around_selection(tr: Transaction, whole = false, span = RUNS.span): boolean {
  const steps = tr.steps.length;
  const { from, to } = tr.selection;
  const near = (start: number, end: number) => {
    const doc = tr.doc;
    const first = spot_at(doc, start);
    const last = spot_at(doc, end);
    const a = neighbour(doc, first, -1) ?? first;
    const b = neighbour(doc, last, 1) ?? last;
    if (a.top === b.top && a.child >= 0) return;
    // The blocks left in a run on either side meet the flat ones at an edge that fits.
    if (a.child > 0) {
      const run = doc.child(a.top);
      for (let n = 0; a.child > 0 && n < EDGE_SLACK && !edge_fits_after(run.child(a.child - 1)); n++) a.child--;
    }
    if (b.child >= 0) {
      const run = doc.child(b.top);
      for (let n = 0; b.child < run.childCount - 1 && n < EDGE_SLACK && !edge_fits_after(run.child(b.child)); n++) b.child++;
    }
    lift_out(tr, a, b);
  };
  if (whole || blocks_between(tr.doc, spot_at(tr.doc, from), spot_at(tr.doc, to)) <= span) near(from, to);
  else {
    near(to, to);
    near(from, from);
  }
  return tr.steps.length > steps;
}

/** How long after the last edit the runs are formed again. */
const REFORM_DELAY_MS = 1_500;

/** Forms the runs of the text again (see `reform_runs`) a few changes at a time while the page is
 * idle, until nothing is left to form; an input method composing, or an edit meanwhile, puts it off
 * (the edit schedules it again). */
function reform_while_idle(view: EditorView, runs: RunLayout): void {
  const idle = (work: (more: () => boolean) => void) =>
    typeof requestIdleCallback === 'function'
      ? requestIdleCallback((deadline) => work(() => deadline.timeRemaining() > 4), { timeout: 2_000 })
      : setTimeout(() => work(() => false), 0);
  const step = (more: () => boolean) => {
    if (view.isDestroyed || view.composing) return;
    do {
      const tr = view.state.tr;
      if (!reform_runs(tr, runs)) return;
      view.dispatch(structure_only(tr));
    } while (more());
    idle(step);
  };
  idle(step);
}

/** Forms a long text's runs again after edits laid blocks flat or put many in: a flat stretch past
 * the first blocks becomes runs, a run grown past twice its size is cut, and neighbouring runs small
 * enough together become one, so that the few blocks an edit laid flat go back into a run. The
 * blocks around the selection and the text's last block stay as they are, and every edge lies where
 * a block fits (see `edge_fits_after`). Adds about `budget` such changes to `tr`; true when it added
 * any (more may be left). Each change wraps, cuts or joins runs, which keeps every place inside
 * them, so the selection and what undo goes back to stay the same. */
export function reform_runs(tr: Transaction, runs: RunLayout = RUNS, budget = 2): boolean {
  const doc = tr.doc;
  const run = doc.type.schema.nodes[BLOCK_RUN];
  const count = doc.childCount;
  const starts: number[] = [];
  const blocksBefore: number[] = [];
  for (let i = 0, pos = 0, blocks = 0; i < count; i++) {
    const child = doc.child(i);
    starts.push(pos);
    blocksBefore.push(blocks);
    pos += child.nodeSize;
    blocks += is_run(child) ? child.childCount : 1;
  }
  const near = [spot_at(doc, tr.selection.from).top - 2, spot_at(doc, tr.selection.to).top + 2];
  const free = (i: number) => i < near[0] || i > near[1];
  // The changes, each at a place of the text as it is; made from the last back, so that the places
  // of those before stay as they are.
  const changes: { at: number; make: () => void }[] = [];
  for (let i = 0; i < count && changes.length < budget; i++) {
    const child = doc.child(i);
    if (is_run(child)) {
      if (!free(i)) continue;
      if (child.childCount > 2 * runs.size) {
        // Cut into runs of about the size, none shorter than half of it.
        let offset = starts[i] + 1;
        for (let k = 0, held = 0; k < child.childCount; k++) {
          if (held >= runs.size && child.childCount - k >= runs.size / 2 && (edge_fits_after(child.child(k - 1)) || held >= runs.size + EDGE_SLACK)) {
            const at = offset;
            changes.push({ at, make: () => void tr.split(at, 1) });
            held = 0;
          }
          offset += child.child(k).nodeSize;
          held++;
        }
        continue;
      }
      // Joins the runs after it while they fit in one of half as much again as the size (a few
      // blocks laid flat by an edit, once gathered again, rejoin the run they came from).
      let held = child.childCount;
      while (i + 1 < count && is_run(doc.child(i + 1)) && free(i + 1) && held + doc.child(i + 1).childCount <= runs.size * 1.5 && changes.length < budget) {
        held += doc.child(++i).childCount;
        const at = starts[i];
        changes.push({ at, make: () => void tr.join(at) });
      }
      continue;
    }
    // A flat stretch of blocks past the first ones, short of the text's last block.
    if (blocksBefore[i] < runs.after || !free(i) || i >= count - 1) continue;
    let last = i;
    while (last + 1 < count - 1 && !is_run(doc.child(last + 1)) && free(last + 1)) last++;
    const before = (k: number) => (k === 0 ? null : is_run(doc.child(k - 1)) ? doc.child(k - 1).lastChild : doc.child(k - 1));
    let first = i;
    while (first <= last && first - i < EDGE_SLACK && !edge_fits_after(before(first))) first++;
    for (let from = first; from <= last && changes.length < budget; ) {
      // The run ends at the first block it fits after once it holds the size, or where the stretch ends.
      let to = -1;
      for (let k = from; k <= last; k++) {
        const held = k - from + 1;
        if (edge_fits_after(doc.child(k))) to = k;
        if (held >= runs.size && to >= from && (to === k || held >= runs.size + EDGE_SLACK)) break;
      }
      if (to < 0) break;
      const [start, end] = [starts[from], starts[to] + doc.child(to).nodeSize];
      changes.push({
        at: start,
        make: () => {
          const range = tr.doc.resolve(start).blockRange(tr.doc.resolve(end));
          if (range) tr.wrap(range, [{ type: run }]);
        }
      });
      from = to + 1;
    }
    i = last;
  }
  changes.sort((a, b) => b.at - a.at);
  for (const change of changes) change.make();
  return changes.length > 0;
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

/** Puts `html` in place of what the editor holds, as the first piece of a reload: it sends no
 * update, and adds no closing paragraph after it (the rest of the body goes there). */
export function reload_content(editor: Editor, html: string): void {
  editor.chain().setMeta('skipTrailingNode', true).setContent(html, { emitUpdate: false }).run();
}

/** How long one turn of filling the rich view may run, reading pieces and putting them in, before
 * it gives the page its next frame. */
const FILL_TURN_MS = 5;

/** How a long body is held: flat up to `after` top-level blocks, the rest in runs of `size`; past
 * `span` blocks, a selection that is only typed over or deleted has only its ends laid flat. */
export interface RunLayout {
  after: number;
  size: number;
  span: number;
}

const RUNS: RunLayout = { after: 1_000, size: 200, span: 400 };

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
 * ends there until it is full, then in new runs; each edge of a run where a block fits (see
 * `edge_fits_after`). Gives where the added ones end. */
function place(tr: Transaction, end: number, nodes: ProseMirrorNode[], last: boolean, run: NodeType, runs: RunLayout): number {
  const size = (list: ProseMirrorNode[]) => list.reduce((n, node) => n + node.nodeSize, 0);
  const $end = tr.doc.resolve(end);
  if ($end.depth > 0) {
    tr.insert(end, nodes);
    return end + size(nodes);
  }
  // Where each node goes: `open` the run the text ends with, `run` a new one, `flat` the top.
  type Group = { into: 'open' | 'run' | 'flat'; nodes: ProseMirrorNode[] };
  const groups: Group[] = [];
  const before = $end.nodeBefore;
  const open = before && before.type === run ? before : null;
  let into: Group['into'] = open ? 'open' : 'flat';
  let prev = open ? open.lastChild : before;
  let count = open ? open.childCount : 0;
  let top = tr.doc.childCount;
  for (const node of nodes) {
    if (into === 'flat') {
      if (!last && top >= runs.after && (edge_fits_after(prev) || top >= runs.after + EDGE_SLACK)) {
        into = 'run';
        count = 0;
        groups.push({ into, nodes: [] });
      }
    } else if ((last || count >= runs.size) && (edge_fits_after(prev) || count >= runs.size + EDGE_SLACK)) {
      into = last ? 'flat' : 'run';
      count = 0;
      groups.push({ into, nodes: [] });
    }
    if (groups.length === 0 || groups[groups.length - 1].into !== into) groups.push({ into, nodes: [] });
    groups[groups.length - 1].nodes.push(node);
    if (into === 'flat') top++;
    else count++;
    prev = node;
  }
  for (const group of groups) {
    if (group.nodes.length === 0) continue;
    if (group.into === 'open') {
      tr.insert(end - 1, group.nodes);
      end += size(group.nodes);
    } else if (group.into === 'flat') {
      tr.insert(end, group.nodes);
      end += size(group.nodes);
    } else {
      const made = run.create(null, group.nodes);
      tr.insert(end, made);
      end += made.nodeSize;
    }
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
  // Taken before anything is awaited: the pieces of a reload join the undo step of the change that
  // put the first one in only while they carry a time close to it, however long the wait below is.
  const since = editor.state.tr.time;
  const [{ createNodeFromContent }, { Selection }] = await Promise.all([import('@tiptap/core'), import('@tiptap/pm/state')]);
  const run = editor.schema.nodes[BLOCK_RUN];
  // Where the next piece goes: the end of what was filled in so far, kept across any change made
  // meanwhile (a closing paragraph the editor adds after a click goes after it, so it stays last).
  let end = editor.state.doc.content.size;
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
