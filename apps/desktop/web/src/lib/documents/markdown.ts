/** The text module of every document view: Markdown to safe HTML for reading and for the rich
 * editor, and the heading outline and clock times of a body (the editor's HTML goes back to
 * Markdown in editor-markdown.ts, kept apart so the render worker loads no Markdown writer).
 * Everything a body shows passes the sanitiser first; the document pass after it only removes,
 * resolves and numbers, so nothing it adds can carry script. */
import type { Element, ElementContent, Root as HastRoot, RootContent } from 'hast';
import rehypeSanitize, { defaultSchema, type Options as SanitizeSchema } from 'rehype-sanitize';
import rehypeStringify from 'rehype-stringify';
import MarkdownIt from 'markdown-it';
import markdownItFootnote from 'markdown-it-footnote';
import type { Token } from 'markdown-it';
import { unified } from 'unified';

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
 * targets. Fragment links are also pointed at the renamed ids they meant. Works in place; a list of
 * children is copied only where a picture goes. */
function document_pass(tree: HastRoot, resolve: ImageResolver | undefined, forEditor: boolean): void {
  const next = slug_counter();
  const ids = new Set<string>();
  const fragments: Element[] = [];
  const walk = (parent: HastRoot | Element) => {
    const children = parent.children as (RootContent | ElementContent)[];
    let gone: Set<Element> | null = null;
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      if (child.type !== 'element') continue;
      const props = child.properties;
      if (child.tagName === 'img') {
        const id = parse_image_ref(typeof props.src === 'string' ? props.src : null);
        const address = id && resolve ? resolve(id) : null;
        if (!id || !address) {
          (gone ??= new Set()).add(child);
          continue;
        }
        props.src = address;
        props.loading = 'lazy';
        if (forEditor) props.dataLorvekImage = id;
        continue;
      }
      if (HEADINGS.has(child.tagName)) {
        props.id = HEADING_ID_PREFIX + next(heading_slug(text_of(child)));
      } else if (child.tagName === 'a') {
        const href = typeof props.href === 'string' ? props.href : '';
        if (href.startsWith('#')) fragments.push(child);
        props.target = '_blank';
        props.rel = ['noreferrer', 'noopener', 'nofollow'];
      }
      if (typeof props.id === 'string') ids.add(props.id);
      if (child.children.length > 0) walk(child);
    }
    if (gone) {
      const out = gone;
      parent.children = children.filter((c) => !out.has(c as Element)) as typeof parent.children;
    }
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
}

function decodeURIComponent_safe(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** Deepest nesting of elements the reader draws; a body that goes deeper is shown as plain text. */
export const MAX_DOCUMENT_DEPTH = 64;
export const TOO_DEEP_LINE = 'This document is too deeply nested to format; showing it as plain text.';
export const TOO_SLOW_LINE = 'This document took too long to format; showing it as plain text.';

export type RenderFallback = 'deep' | 'slow';

/** GitHub Flavored Markdown on markdown-it: tables, strikethrough and literal autolinks are its own,
 * footnotes come from its footnote plugin, task-list items are read in `to_hast`. Raw HTML is
 * tokenised so that `to_hast` can drop it. The nesting ceiling stops the parser's recursion just past
 * the depth the reader draws, and hitting it is how a too-deep body is told apart. */
const PARSER_NESTING = MAX_DOCUMENT_DEPTH + 2;
const parser = new MarkdownIt('default', { html: true, linkify: true, maxNesting: PARSER_NESTING }).use(markdownItFootnote);
parser.inline.ruler.disable(['footnote_inline']);
// Every address becomes a link or a picture here; the sanitiser alone decides which addresses stay,
// so a link with a refused scheme keeps its text without an address.
parser.validateLink = () => true;
// Literal autolinks as GitHub reads them: a scheme, an e-mail address, or a name starting "www."
// (read as a scheme of its own, so that no text is searched for bare names); a bare "notes.md"
// stays text.
parser.linkify.add('www.', {
  validate: (text, pos, self) => {
    const re = (www_tail ??= new RegExp(self.re.get_url_host_port().source + self.re.get_path().source, 'iy'));
    re.lastIndex = pos;
    return re.exec(text)?.[0].length ?? 0;
  },
  normalize: (match) => {
    match.url = `http://${match.url}`;
  }
});
let www_tail: RegExp | undefined;

class TooDeep extends Error {}

type Parent = HastRoot | Element;

const TASK_MARK = /^\[[ xX]\](?=\s)\s*/;

/** Elements drawn as another the sanitiser keeps. Strikethrough is del. Headings of level 5 and 6
 * lose their element but keep their text as a block of its own: unwrapped as they stand, their
 * text would run into the next block's. */
const TAG_OF = new Map([
  ['s', 'del'],
  ['h5', 'p'],
  ['h6', 'p']
]);

/** The properties of the parser's elements that carry none: the sanitiser only reads them and
 * writes every element anew, so one shared empty object saves an allocation per element. */
const NO_PROPERTIES: Element['properties'] = Object.freeze({});

function element(tagName: string, properties: Element['properties'] = NO_PROPERTIES): Element {
  return { type: 'element', tagName, properties, children: [] };
}

function attr(t: Token, name: string): string | null {
  const value = t.attrGet(name);
  return value === null || value === undefined ? null : String(value);
}

type FootnoteMeta = { id: number; subId?: number; label?: string };

const footnote_meta = (t: Token) => (t.meta ?? { id: 0 }) as FootnoteMeta;
const footnote_sub = (meta: FootnoteMeta) => (meta.subId && meta.subId > 0 ? `-${meta.subId + 1}` : '');

function footnote_key(meta: FootnoteMeta): string {
  return encodeURIComponent((meta.label ?? String(meta.id + 1)).toLowerCase());
}

/** markdown-it's tokens as an HTML tree, without recursion (a body may nest far deeper than the
 * stack allows before it is refused). Raw HTML is dropped; a task-list item loses its check box. */
function to_hast(tokens: Token[]): HastRoot {
  const root: HastRoot = { type: 'root', children: [] };
  const stack: Parent[] = [root];
  const top = () => stack[stack.length - 1];
  const push = (node: Element) => {
    (top().children as ElementContent[]).push(node);
    stack.push(node);
    if (stack.length > MAX_DOCUMENT_DEPTH) throw new TooDeep();
  };
  const leaf = (node: ElementContent) => (top().children as ElementContent[]).push(node);
  const text = (value: string) => {
    if (value === '') return;
    const siblings = top().children as ElementContent[];
    const last = siblings[siblings.length - 1];
    if (last?.type === 'text') last.value += value;
    else siblings.push({ type: 'text', value });
  };
  // A task mark is read only from the text that opens a list item's own first paragraph: 'item'
  // right after an item opens, 'paragraph' once that paragraph is the item's first block.
  let task: 'none' | 'item' | 'paragraph' = 'none';

  const walk = (list: Token[]) => {
    for (let i = 0; i < list.length; i++) {
      const t = list[i];
      const type = t.type;
      if (t.level >= PARSER_NESTING - 1) throw new TooDeep();
      if (task === 'item') task = type === 'paragraph_open' ? 'paragraph' : 'none';
      switch (type) {
        case 'inline':
          if (t.children) {
            if (task === 'paragraph' && t.children[0]?.type === 'text') t.children[0].content = t.children[0].content.replace(TASK_MARK, '');
            task = 'none';
            walk(t.children);
          }
          continue;
        case 'text':
          text(t.content);
          continue;
        case 'softbreak':
          text('\n');
          continue;
        case 'hardbreak':
          leaf(element('br'));
          text('\n');
          continue;
        case 'code_inline':
          leaf({ type: 'element', tagName: 'code', properties: NO_PROPERTIES, children: [{ type: 'text', value: t.content }] });
          continue;
        case 'code_block':
        case 'fence': {
          // The info word is Markdown text: its backslash escapes and character references count.
          const lang = parser.utils.unescapeAll(t.info).trim().split(/\s+/)[0];
          const code = element('code', lang ? { className: [`language-${lang}`] } : {});
          code.children.push({ type: 'text', value: t.content });
          leaf({ type: 'element', tagName: 'pre', properties: NO_PROPERTIES, children: [code] });
          continue;
        }
        case 'hr':
          leaf(element('hr'));
          continue;
        case 'image': {
          const props: Element['properties'] = { src: attr(t, 'src') ?? '', alt: (t.children ?? []).map((c) => c.content).join('') };
          const title = attr(t, 'title');
          if (title) props.title = title;
          leaf(element('img', props));
          continue;
        }
        case 'html_block':
        case 'html_inline':
          continue;
        case 'footnote_ref': {
          const meta = footnote_meta(t);
          const key = footnote_key(meta);
          const sup = element('sup');
          const ref = element('a', { href: `#fn-${key}`, id: `fnref-${key}${footnote_sub(meta)}` });
          ref.children.push({ type: 'text', value: String(meta.id + 1) });
          sup.children.push(ref);
          leaf(sup);
          continue;
        }
        case 'footnote_block_open': {
          const label = element('h2', { id: 'footnote-label' });
          label.children.push({ type: 'text', value: 'Footnotes' });
          push(element('section'));
          leaf(label);
          push(element('ol'));
          continue;
        }
        case 'footnote_block_close':
          stack.pop();
          stack.pop();
          continue;
        case 'footnote_open':
          push(element('li', { id: `fn-${footnote_key(footnote_meta(t))}` }));
          continue;
        case 'footnote_anchor': {
          const meta = footnote_meta(t);
          const back = element('a', { href: `#fnref-${footnote_key(meta)}${footnote_sub(meta)}` });
          back.children.push({ type: 'text', value: '↩' });
          text(' ');
          leaf(back);
          continue;
        }
        case 'footnote_close':
          stack.pop();
          continue;
      }
      const nesting = t.nesting;
      if (nesting === -1) {
        if (!t.hidden) stack.pop();
        continue;
      }
      if (nesting === 1) {
        if (type === 'list_item_open') task = 'item';
        if (t.hidden) continue; // a tight list's paragraphs
        let props = NO_PROPERTIES;
        if (type === 'link_open') {
          props = { href: attr(t, 'href') ?? '' };
          const title = attr(t, 'title');
          if (title) props.title = title;
        } else if ((type === 'th_open' || type === 'td_open') && t.attrs) {
          const align = /text-align:(\w+)/.exec(attr(t, 'style') ?? '')?.[1];
          if (align) props = { align };
        }
        const tag = t.tag;
        push(element(TAG_OF.get(tag) ?? tag, props));
        continue;
      }
      if (t.content) text(t.content);
    }
  };
  walk(tokens);
  return root;
}

/** The sanitiser, made once: every rendered tree passes it before the document pass. */
const sanitizer = unified().use(rehypeSanitize, DOCUMENT_HTML_SCHEMA).freeze();

function clean_tree(tree: HastRoot, resolve: ImageResolver | undefined, forEditor: boolean): HastRoot {
  const clean = sanitizer.runSync(tree) as HastRoot;
  document_pass(clean, resolve, forEditor);
  return clean;
}

const fallback_line = (why: RenderFallback) => (why === 'deep' ? TOO_DEEP_LINE : TOO_SLOW_LINE);

const PLAIN_CHARS = 8_000;

/** The line, then the text in blocks of whole lines, so that the page lays each block out once. */
function plain_tree(body: string, why: RenderFallback): HastRoot {
  const line = element('p', { className: ['doc-fallback'] });
  line.children.push({ type: 'text', value: fallback_line(why) });
  const children: Element[] = [line];
  const text = body ?? '';
  for (let at = 0; at < text.length || at === 0; ) {
    let end = Math.min(text.length, at + PLAIN_CHARS);
    if (end < text.length) {
      const feed = text.indexOf('\n', end);
      end = feed < 0 ? text.length : feed + 1;
    }
    const pre = element('pre', { className: ['doc-plain'] });
    pre.children.push({ type: 'text', value: text.slice(at, end) });
    children.push(pre);
    at = end;
    if (end === 0) break;
  }
  return { type: 'root', children };
}

/** The plain form of a body that cannot be formatted: one line saying why, then the text, escaped. */
export function plain_document_html(body: string, why: RenderFallback): string {
  return to_html(plain_tree(body, why));
}

const stringifier = unified().use(rehypeStringify);
const to_html = (tree: HastRoot) => stringifier.stringify(tree);

/** A piece of a rendering the page places in turn: a top-level block, or (`inner`) more content for
 * the last block's container (a table's body, a list, a quote, a code block), so that no single
 * placement parses or lays out a large block at once. */
export interface RenderPiece {
  html: string;
  inner?: true;
}

export interface RenderedDocument {
  pieces: RenderPiece[];
  fallback: RenderFallback | null;
}

const PIECE_CHARS = 4_000;
const SPLIT_CONTAINERS = new Set(['ul', 'ol', 'blockquote']);

function container_of(block: Element): Element | null {
  if (block.tagName === 'table') return block.children.find((c): c is Element => is_element(c, 'tbody')) ?? null;
  return SPLIT_CONTAINERS.has(block.tagName) ? block : null;
}

/** About how long a node's HTML is: its text and a share per element. Cheaper than writing it,
 * and close enough to cut a rendering into pieces of a similar size. */
function estimate(node: RootContent | ElementContent): number {
  if (node.type === 'text') return node.value.length;
  if (node.type !== 'element') return 0;
  let size = 24 + node.tagName.length * 2;
  const props = node.properties;
  for (const key in props) {
    const value = props[key];
    size += (typeof value === 'string' ? value.length : 16) + 8;
  }
  const children = node.children;
  for (let i = 0; i < children.length; i++) size += estimate(children[i]);
  return size;
}

/** Writes nodes as pieces of about PIECE_CHARS each, `inner` ones when they go into a container;
 * `sizes`, when given, holds each node's estimate. */
function grouped(nodes: (RootContent | ElementContent)[], out: RenderPiece[], inner: boolean, sizes?: number[]): void {
  let group: (RootContent | ElementContent)[] = [];
  let size = 0;
  const flush = () => {
    if (group.length === 0) return;
    const html = to_html({ type: 'root', children: group } as HastRoot);
    if (html.trim() !== '') out.push(inner ? { html, inner: true } : { html });
    group = [];
    size = 0;
  };
  for (let i = 0; i < nodes.length; i++) {
    group.push(nodes[i]);
    size += sizes ? sizes[i] : estimate(nodes[i]);
    if (size >= PIECE_CHARS) flush();
  }
  flush();
}

/** The pieces of a rendering: small blocks travel together; a large table comes as tables of rows
 * in turn (a table grows by laying out all of its rows again, so each part is laid out once), and
 * a large list or quote as its shell followed by its items. */
function split_blocks(blocks: RootContent[], out: RenderPiece[]): void {
  let run: RootContent[] = [];
  let sizes: number[] = [];
  for (const block of blocks) {
    const size = estimate(block);
    const container = is_element(block) && size > PIECE_CHARS ? container_of(block) : null;
    if (!container || !is_element(block)) {
      run.push(block);
      sizes.push(size);
      continue;
    }
    grouped(run, out, false, sizes);
    run = [];
    sizes = [];
    const inner = container.children;
    if (block.tagName === 'table') {
      const head = block.children.filter((c) => c !== container);
      let rows: ElementContent[] = [];
      let size = 0;
      let first = true;
      const flush = () => {
        if (rows.length === 0) return;
        const part: Element = { ...block, properties: { ...block.properties, className: ['doc-table-part'] }, children: [] };
        if (first) part.children.push(...head);
        part.children.push({ ...container, children: rows });
        out.push({ html: to_html({ type: 'root', children: [part] }) });
        first = false;
        rows = [];
        size = 0;
      };
      for (const row of inner) {
        rows.push(row);
        size += estimate(row);
        if (size >= PIECE_CHARS) flush();
      }
      flush();
      continue;
    }
    container.children = [];
    out.push({ html: to_html({ type: 'root', children: [block] }) });
    container.children = inner;
    grouped(inner, out, true);
  }
  grouped(run, out, false, sizes);
}

/** Parse, sanitise and run the document pass; a body nested past what the reader draws comes back
 * as its plain form instead. Never throws for any body. With `split`, the reader's rendering comes
 * with large blocks in pieces, and the rich view's (`forEditor`) as runs of whole top-level blocks,
 * which the editor reads in one at a time. */
export function render_document(body: string, resolve?: ImageResolver, forEditor = false, split = false): RenderedDocument {
  const source = body ?? '';
  let clean: HastRoot;
  let fallback: RenderFallback | null = null;
  try {
    clean = clean_tree(to_hast(parser.parse(source, {})), resolve, forEditor);
  } catch (err) {
    if (!(err instanceof TooDeep) && !(err instanceof RangeError)) throw err;
    clean = plain_tree(source, 'deep');
    fallback = 'deep';
  }
  if (!split) return { pieces: [{ html: to_html(clean) }], fallback };
  const pieces: RenderPiece[] = [];
  if (forEditor) grouped(clean.children, pieces, false);
  else split_blocks(clean.children, pieces);
  return { pieces, fallback };
}

/** The plain form as pieces, for a body whose rendering ran out of time. */
export function plain_document_pieces(body: string, why: RenderFallback): RenderPiece[] {
  const pieces: RenderPiece[] = [];
  split_blocks(plain_tree(body, why).children, pieces);
  return pieces;
}

export function render_document_html(body: string, resolve?: ImageResolver): string {
  return render_document(body, resolve).pieces[0].html;
}

export function editor_html_of(body: string, resolve?: ImageResolver): string {
  return render_document(body, resolve, true).pieces[0].html;
}

const FENCE = /^\s*(```|~~~)/;
const HEADING_LINE = /^(#{1,4})\s+(.*)$/;

function heading_text(line: string): { level: number; text: string } | null {
  const m = HEADING_LINE.exec(line);
  if (!m) return null;
  const text = m[2].replace(/\s+$/, '').replace(/#+$/, '').replace(/\s+$/, '');
  return { level: m[1].length, text };
}

/** Calls `each` with every line outside fenced blocks, as the outline and the clock times read
 * them. Lines are cut out in place (no list of every line), and the expressions run only on lines
 * that can match them. */
function each_source_line(body: string, each: (line: string) => void): void {
  const text = body ?? '';
  let fenced = false;
  for (let start = 0; start <= text.length; ) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    // A body written with CRLF line ends reads the same as one with line feeds.
    const line = text.slice(start, end > start && text.charCodeAt(end - 1) === 13 ? end - 1 : end);
    start = end + 1;
    if ((line.includes('```') || line.includes('~~~')) && FENCE.test(line)) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) each(line);
  }
}

const HASH = 35;

export function heading_outline(body: string): OutlineEntry[] {
  const next = slug_counter();
  const out: OutlineEntry[] = [];
  each_source_line(body, (line) => {
    if (line.charCodeAt(0) !== HASH) return;
    const h = heading_text(line);
    if (!h) return;
    const text = h.text.replace(/[*_`~]/g, '').trim();
    if (text === '') return;
    out.push({ level: h.level, text, slug: next(heading_slug(text)) });
  });
  return out;
}

// m:ss or mm:ss as a whole word; in 1:02:03 that is 1:02 alone, as the seconds end at a word edge.
const CLOCK = /\b(\d{1,2}):([0-5]\d)\b/g;

export function document_timestamps(body: string): DocumentTimestamp[] {
  const taken = new Set<number>();
  const out: DocumentTimestamp[] = [];
  let label = '';
  each_source_line(body, (line) => {
    if (line.charCodeAt(0) === HASH && /^#{1,4}\s+\S/.test(line)) {
      label = line.replace(/[*_`~#]/g, '').trim();
      return;
    }
    if (!line.includes(':')) return;
    for (const m of line.matchAll(CLOCK)) {
      const [text, minutes, seconds] = m;
      const ms = (Number(minutes) * 60 + Number(seconds)) * 1000;
      if (taken.has(ms)) continue;
      taken.add(ms);
      out.push({ ms, text, label: label || 'In this document' });
    }
  });
  return out.sort((x, y) => x.ms - y.ms);
}
