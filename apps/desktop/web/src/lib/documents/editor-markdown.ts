/** The rich editor's HTML back to a Markdown body, in the writer's form. */
import type { Root as HastRoot } from 'hast';
import type { List, ListItem, Root as MdastRoot } from 'mdast';
import rehypeParse from 'rehype-parse';
import rehypeRemark from 'rehype-remark';
import remarkGfm from 'remark-gfm';
import remarkStringify from 'remark-stringify';
import { unified } from 'unified';
import { visit } from 'unist-util-visit';
import { image_ref, parse_image_ref } from './markdown';

/** Pictures go back to their references; the loaded address and every other attribute stay behind. */
function picture_refs() {
  return (tree: HastRoot) => {
    visit(tree, 'element', (node, index, parent) => {
      if (node.tagName !== 'img' || !parent || index === undefined) return;
      const raw = node.properties.dataLorvekImage;
      const value = typeof raw === 'string' ? raw : raw === undefined || raw === null ? null : String(raw);
      if (value === null || parse_image_ref(image_ref(value)) === null) {
        parent.children.splice(index, 1);
        return index;
      }
      const alt = typeof node.properties.alt === 'string' ? node.properties.alt : '';
      node.properties = { src: image_ref(value), alt };
      node.children = [];
    });
  };
}

function tighten_lists() {
  return (tree: MdastRoot) => {
    const tight = (item: ListItem) => item.children.length === 1 && item.children[0].type === 'paragraph';
    const settle = (list: List) => {
      if (list.children.every(tight)) list.spread = false;
    };
    visit(tree, (node) => {
      if (node.type === 'listItem' && tight(node)) node.spread = false;
      if (node.type === 'list') {
        settle(node);
        for (const item of node.children) if (tight(item)) item.spread = false;
        settle(node);
      }
    });
  };
}

const editor_to_markdown = unified()
  .use(rehypeParse, { fragment: true })
  .use(picture_refs)
  .use(rehypeRemark)
  .use(tighten_lists)
  .use(remarkGfm)
  .use(remarkStringify, { bullet: '-', emphasis: '_', strong: '*', fences: true, rule: '-' });

export function markdown_of_editor_html(html: string): string {
  const tree = editor_to_markdown.parse(html ?? '');
  const mdast = editor_to_markdown.runSync(tree);
  return String(editor_to_markdown.stringify(mdast as never)).replace(/\s+$/, '');
}


let worker: Worker | null = null;
let workerBroken = false;
let seq = 0;
const waiting = new Map<number, { html: string; done: (markdown: string) => void; fail: (err: Error) => void }>();

function conversion_worker(): Worker | null {
  if (worker || workerBroken || typeof Worker === 'undefined') return worker;
  try {
    worker = new Worker(new URL('./editor-markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    workerBroken = true;
    return null;
  }
  worker.onmessage = (event: MessageEvent<{ seq: number; markdown?: string; error?: string }>) => {
    const job = waiting.get(event.data.seq);
    if (!job) return;
    waiting.delete(event.data.seq);
    if (event.data.markdown !== undefined) job.done(event.data.markdown);
    else job.fail(new Error(event.data.error ?? 'Could not convert the text'));
  };
  // A worker that cannot start leaves the conversions to the page itself.
  worker.onerror = () => {
    workerBroken = true;
    worker?.terminate();
    worker = null;
    for (const [key, job] of waiting) {
      waiting.delete(key);
      try {
        job.done(markdown_of_editor_html(job.html));
      } catch (err) {
        job.fail(err instanceof Error ? err : new Error(String(err)));
      }
    }
  };
  return worker;
}

/** `markdown_of_editor_html` in a worker, so a large body never holds up typing; in place where
 * the page has no workers. */
export function markdown_of_editor_html_off_thread(html: string): Promise<string> {
  const w = conversion_worker();
  if (!w) return Promise.resolve().then(() => markdown_of_editor_html(html));
  const key = ++seq;
  return new Promise((done, fail) => {
    waiting.set(key, { html, done, fail });
    w.postMessage({ seq: key, html });
  });
}
