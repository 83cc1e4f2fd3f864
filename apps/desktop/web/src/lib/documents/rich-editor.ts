/** The rich view's editor: its extensions and settings, loaded on demand (the editor's code is
 * fetched only when someone edits). */
import type { Editor, EditorOptions } from '@tiptap/core';
import { IMAGE_DATA_ATTRIBUTE } from './markdown';

export type RichEditorOptions = Pick<Partial<EditorOptions>, 'element' | 'content' | 'editorProps' | 'onUpdate' | 'onTransaction'>;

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
