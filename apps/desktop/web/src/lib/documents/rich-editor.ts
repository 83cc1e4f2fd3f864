/** The rich view's editor: its extensions and settings, loaded on demand (the editor's code is
 * fetched only when someone edits). */
import type { Editor, EditorOptions } from '@tiptap/core';
import type { Node as ProseMirrorNode } from '@tiptap/pm/model';
import type { Transaction } from '@tiptap/pm/state';
import { IMAGE_DATA_ATTRIBUTE } from './markdown';

export type RichEditorOptions = Pick<Partial<EditorOptions>, 'element' | 'content' | 'editable' | 'editorProps' | 'onUpdate' | 'onTransaction'>;

/** Loads the editor and its extensions (at once), then gives the function that makes a rich editor
 * with them: the basic text kit without underline, headings 1 to 4, links that do not open on a
 * click; pictures that keep their id; tables. */
export async function load_rich_editor(): Promise<(options: RichEditorOptions) => Editor> {
  const [core, kit, image, table] = await Promise.all([
    import('@tiptap/core'),
    import('@tiptap/starter-kit'),
    import('@tiptap/extension-image'),
    import('@tiptap/extension-table')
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
  return (options) =>
    new core.Editor({
      ...options,
      extensions: [
        kit.StarterKit.configure({
          underline: false,
          heading: { levels: [1, 2, 3, 4] },
          link: { openOnClick: false, autolink: true, protocols: ['http', 'https', 'mailto'] }
        }),
        LorvekImage,
        table.TableKit.configure({ table: { resizable: false } })
      ]
    });
}

/** How long one turn of filling the rich view may run before it gives the page its next frame. */
const FILL_TURN_MS = 5;

export interface FillOptions {
  /** Waits for the page's next turn between runs of pieces. */
  nextTurn: () => Promise<void>;
  /** True once the filling is no longer wanted (a newer body, the view gone). */
  cancelled: () => boolean;
  /** The pieces go into the undo step of the change that put the first one in (a reload);
   * otherwise they stay out of the undo history, as the content an editor opens with does. */
  undoable?: boolean;
}

/** Adds the rest of a body's pieces (runs of whole top-level blocks of the editor's HTML) after the
 * content the editor holds, a few a turn, each read as the editor reads its opening content: so
 * neither reading nor drawing a large body holds up the page at once, and the document ends up the
 * one the whole HTML gives. The additions are no user edits: they send no update, make no links and
 * add no closing paragraph. Resolves true once every piece is in, false when cancelled. */
export async function fill_rich_editor(editor: Editor, pieces: readonly string[], { nextTurn, cancelled, undoable = false }: FillOptions): Promise<boolean> {
  const { createNodeFromContent } = await import('@tiptap/core');
  // Where the next piece goes: the end of what was filled in so far, kept across any change made
  // meanwhile (a closing paragraph the editor adds after a click goes after it, so it stays last).
  let end = editor.state.doc.content.size;
  const since = editor.state.tr.time;
  const moved = ({ transaction, appendedTransactions }: { transaction: Transaction; appendedTransactions: Transaction[] }) => {
    for (const tr of [transaction, ...appendedTransactions]) if (!tr.getMeta(FILLING)) end = tr.mapping.map(end, -1);
  };
  editor.on('transaction', moved);
  try {
    for (let at = 0; at < pieces.length; ) {
      await nextTurn();
      if (cancelled() || editor.isDestroyed) return false;
      // The pieces read in one turn go in as one change: the editor redraws and the page lays out
      // once a turn, and either grows with the whole body, not with the pieces added.
      const tr = editor.state.tr;
      const started = performance.now();
      let added = 0;
      do {
        const doc = createNodeFromContent(pieces[at++], editor.schema, { slice: false, parseOptions: editor.options.parseOptions }) as ProseMirrorNode;
        tr.insert(end + added, doc.content);
        added += doc.content.size;
      } while (at < pieces.length && performance.now() - started < FILL_TURN_MS);
      tr.setMeta(FILLING, true).setMeta('preventUpdate', true).setMeta('preventAutolink', true).setMeta('skipTrailingNode', true);
      if (undoable) tr.setTime(since);
      else tr.setMeta('addToHistory', false);
      end += added;
      editor.view.dispatch(tr);
    }
    return !cancelled() && !editor.isDestroyed;
  } finally {
    editor.off('transaction', moved);
  }
}

const FILLING = 'lorvekFilling';
