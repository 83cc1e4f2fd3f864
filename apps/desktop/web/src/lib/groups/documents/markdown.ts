/** The one text module of every document view: Markdown to safe HTML for reading and for the rich
 * editor, the editor's HTML back to Markdown, and the heading outline and clock times of a body.
 * Everything a body shows passes the sanitiser first; the document pass after it only removes,
 * resolves and numbers, so nothing it adds can carry script. */
import type { Element, ElementContent, Root as HastRoot, RootContent } from 'hast';
import type { List, ListItem, Root as MdastRoot } from 'mdast';
import rehypeParse from 'rehype-parse';
import rehypeRemark from 'rehype-remark';
import rehypeSanitize, { defaultSchema, type Options as SanitizeSchema } from 'rehype-sanitize';
import rehypeStringify from 'rehype-stringify';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import remarkStringify from 'remark-stringify';
import { unified } from 'unified';
import { visit } from 'unist-util-visit';

export const IMAGE_REF_SCHEME = 'lorvek';
export const IMAGE_DATA_ATTRIBUTE = 'data-lorvek-image';
const HEADING_ID_PREFIX = 'doc-heading-';
const ID_PREFIX = 'doc-';

export type ImageResolver = (id: string) => string | null | undefined;

export interface OutlineEntry {
  level: number;
  text: string;
  slug: string;
}

export interface DocumentTimestamp {
  ms: number;
  text: string;
  label: string;
}

export const DOCUMENT_HTML_SCHEMA: SanitizeSchema = {
  ...defaultSchema,
  tagNames: [
    'p', 'br', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'hr', 'h1', 'h2', 'h3', 'h4', 'ul', 'ol', 'li',
    'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td'
  ],
  attributes: {
    a: ['href', 'title'],
    img: ['src', 'alt', 'title'],
    th: ['align'],
    td: ['align'],
    code: ['className'],
    '*': ['id']
  },
  protocols: { href: ['http', 'https', 'mailto'], src: [IMAGE_REF_SCHEME] },
  clobberPrefix: ID_PREFIX,
  clobber: ['id'],
  required: {}
};

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function image_ref(id: string): string {
  return `${IMAGE_REF_SCHEME}:${id}`;
}

export function parse_image_ref(address: string | null | undefined): string | null {
  const text = (address ?? '').trim();
  const colon = text.indexOf(':');
  if (colon < 0 || text.slice(0, colon).toLowerCase() !== IMAGE_REF_SCHEME) return null;
  const id = text.slice(colon + 1);
  return UUID.test(id) ? id.toLowerCase() : null;
}

export function heading_slug(text: string): string {
  const slug = text
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return slug === '' ? 'section' : slug;
}

/** base, base-1, base-2, … on repeats within one call. */
function slug_counter(): (base: string) => string {
  const seen = new Map<string, number>();
  return (base) => {
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}-${n}`;
  };
}

function text_of(node: ElementContent | Element): string {
  if (node.type === 'text') return node.value;
  if (node.type !== 'element') return '';
  return node.children.map(text_of).join('');
}

function is_element(node: RootContent | ElementContent, name?: string): node is Element {
  return node.type === 'element' && (name === undefined || node.tagName === name);
}

const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4']);

/** Runs after the sanitiser: resolves or removes pictures, numbers heading ids, and sets link
 * targets. Fragment links stay in the page and are pointed at the renamed ids they meant. */
function document_pass(resolve: ImageResolver | undefined, forEditor: boolean) {
  return () => (tree: HastRoot) => {
    const next = slug_counter();
    const ids = new Set<string>();
    const fragments: Element[] = [];
    const walk = (parent: HastRoot | Element) => {
      const kept: (RootContent | ElementContent)[] = [];
      for (const child of parent.children as (RootContent | ElementContent)[]) {
        if (!is_element(child)) {
          kept.push(child);
          continue;
        }
        const props = child.properties;
        if (child.tagName === 'img') {
          const id = parse_image_ref(typeof props.src === 'string' ? props.src : null);
          const address = id && resolve ? resolve(id) : null;
          if (!id || !address) continue;
          props.src = address;
          props.loading = 'lazy';
          if (forEditor) props.dataLorvekImage = id;
          kept.push(child);
          continue;
        }
        // The footnote block's own "Footnotes" label is not part of the writer's text.
        if (child.tagName === 'h2' && props.id === `${ID_PREFIX}footnote-label`) continue;
        if (HEADINGS.has(child.tagName)) {
          props.id = HEADING_ID_PREFIX + next(heading_slug(text_of(child)));
        } else if (child.tagName === 'a') {
          const href = typeof props.href === 'string' ? props.href : '';
          if (href.startsWith('#')) fragments.push(child);
          else {
            props.target = '_blank';
            props.rel = ['noreferrer', 'noopener', 'nofollow'];
          }
        }
        if (typeof props.id === 'string') ids.add(props.id);
        walk(child);
        kept.push(child);
      }
      parent.children = kept as typeof parent.children;
    };
    walk(tree);
    for (const link of fragments) {
      const target = decodeURIComponent_safe(String(link.properties.href).slice(1));
      if (ids.has(target)) continue;
      for (const prefix of [ID_PREFIX, HEADING_ID_PREFIX]) {
        if (ids.has(prefix + target)) {
          link.properties.href = `#${prefix}${target}`;
          break;
        }
      }
    }
  };
}

function decodeURIComponent_safe(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function renderer(resolve: ImageResolver | undefined, forEditor: boolean) {
  return (
    unified()
      .use(remarkParse)
      .use(remarkGfm)
      // No prefix here: the sanitiser adds the one prefix, and the pass re-points fragment links to it.
      .use(remarkRehype, { clobberPrefix: '' })
      .use(rehypeSanitize, DOCUMENT_HTML_SCHEMA)
      .use(document_pass(resolve, forEditor))
      .use(rehypeStringify)
  );
}

export function render_document_html(body: string, resolve?: ImageResolver): string {
  return String(renderer(resolve, false).processSync(body ?? ''));
}

export function editor_html_of(body: string, resolve?: ImageResolver): string {
  return String(renderer(resolve, true).processSync(body ?? ''));
}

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

const FENCE = /^\s*(```|~~~)/;
const HEADING_LINE = /^(#{1,4})\s+(.*)$/;

function heading_text(line: string): { level: number; text: string } | null {
  const m = HEADING_LINE.exec(line);
  if (!m) return null;
  const text = m[2].replace(/\s+$/, '').replace(/#+$/, '').replace(/\s+$/, '');
  return { level: m[1].length, text };
}

/** Lines outside fenced blocks, as the outline and the clock times read them. */
function* source_lines(body: string): Generator<string> {
  let fenced = false;
  for (const line of (body ?? '').split('\n')) {
    if (FENCE.test(line)) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) yield line;
  }
}

export function heading_outline(body: string): OutlineEntry[] {
  const next = slug_counter();
  const out: OutlineEntry[] = [];
  for (const line of source_lines(body)) {
    const h = heading_text(line);
    if (!h) continue;
    const text = h.text.replace(/[*_`~]/g, '').trim();
    if (text === '') continue;
    out.push({ level: h.level, text, slug: next(heading_slug(text)) });
  }
  return out;
}

// h:mm:ss is one time; otherwise m:ss. Both stand as whole words.
const CLOCK = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;

export function document_timestamps(body: string): DocumentTimestamp[] {
  const taken = new Set<number>();
  const out: DocumentTimestamp[] = [];
  let label = '';
  for (const line of source_lines(body)) {
    if (/^#{1,4}\s+\S/.test(line)) {
      label = line.replace(/[*_`~#]/g, '').trim();
      continue;
    }
    for (const m of line.matchAll(CLOCK)) {
      const [text, a, b, c] = m;
      const seconds = c === undefined ? Number(a) * 60 + Number(b) : Number(a) * 3600 + Number(b) * 60 + Number(c);
      const ms = seconds * 1000;
      if (taken.has(ms)) continue;
      taken.add(ms);
      out.push({ ms, text, label: label || 'In this document' });
    }
  }
  return out.sort((x, y) => x.ms - y.ms);
}
