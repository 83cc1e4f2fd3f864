/** Renders a document body without holding up the page: in a worker of the reader's own, with a
 * time limit after which the body is shown as plain text. Where the page has no workers (tests in
 * Node), the same pass runs in place. */
import {
  document_timestamps,
  heading_outline,
  IMAGE_REF_SCHEME,
  plain_document_pieces,
  render_document,
  type DocumentTimestamp,
  type ImageResolver,
  type OutlineEntry,
  type RenderFallback,
  type RenderPiece
} from './markdown';

/** A body that has not rendered in this long is shown as plain text instead. */
export const RENDER_TIME_LIMIT_MS = 10_000;

export interface DocumentRendering {
  pieces: RenderPiece[];
  fallback: RenderFallback | null;
  outline: OutlineEntry[];
  timestamps: DocumentTimestamp[];
}

export interface RenderRequest {
  seq: number;
  body: string;
  /** Picture id → address, for every id the body may name: a worker cannot call the page's resolver. */
  images: [string, string][];
  /** The rich view's rendering: pictures keep their ids, the pieces are runs of whole blocks, and
   * no outline or clock times are read. */
  forEditor?: boolean;
}

/** The worker's answer, in two messages so that the page reads in each in a task of its own: the
 * pieces, as the bytes of one text handed over and where each piece ends (the pieces are cut out
 * of that text as views of it), then the rest. */
/** `html` holds the pieces' UTF-8 bytes one after the other; `ends` are where each piece's bytes
 * end; `inner` lists the pieces that go into the last block's container. */
export type PackedPieces = { html: ArrayBuffer; ends: number[]; inner: number[] };
export type RenderReply = { seq: number } & (({ part: 'pieces' } & PackedPieces) | ({ part: 'rest' } & Omit<DocumentRendering, 'pieces'>));

/** The pieces of a packed rendering; each piece's text is read out of the bytes only when the
 * page places it, so no task reads in the whole text. */
function unpacked_pieces(packed: PackedPieces): RenderPiece[] {
  const decoder = new TextDecoder();
  const inside = new Set(packed.inner);
  return packed.ends.map((end, i) => {
    const start = i === 0 ? 0 : packed.ends[i - 1];
    let text: string | null = null;
    const piece = {
      get html() {
        return (text ??= decoder.decode(new Uint8Array(packed.html, start, end - start)));
      }
    };
    return inside.has(i) ? Object.assign(piece, { inner: true as const }) : piece;
  });
}

const SCHEME = `${IMAGE_REF_SCHEME}:`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** The resolver's answers for every picture reference written in the body (the scheme word, a
 * colon and a UUID, in any case), found by a plain text search: this runs on the page's thread. */
export function resolved_images(body: string, resolve: ImageResolver | undefined): [string, string][] {
  if (!resolve) return [];
  const out = new Map<string, string>();
  const lower = body.toLowerCase();
  for (let at = lower.indexOf(SCHEME); at >= 0; at = lower.indexOf(SCHEME, at + SCHEME.length)) {
    const id = lower.slice(at + SCHEME.length, at + SCHEME.length + 36);
    if (out.has(id) || !UUID.test(id)) continue;
    const address = resolve(id);
    if (address) out.set(id, address);
  }
  return [...out];
}

function in_place(body: string, resolve: ImageResolver | undefined, forEditor: boolean): DocumentRendering {
  if (forEditor) return { ...render_document(body, resolve, true, true), outline: [], timestamps: [] };
  return { ...render_document(body, resolve, false, true), outline: heading_outline(body), timestamps: document_timestamps(body) };
}

const WORKER_URL = new URL('./render.worker.ts', import.meta.url);

/** One worker started ahead of the reader that will take it: starting a worker loads and compiles
 * the whole renderer in it, which in the program's own window takes most of a second. */
let spare: Worker | null = null;

function started_worker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(WORKER_URL, { type: 'module' });
  } catch {
    return null;
  }
}

/** Starts the next reader's worker now, while the page waits for the user (the documents list). */
export function warm_renderer(): void {
  if (spare) return;
  const w = started_worker();
  // A spare that cannot start is dropped, so that no reader waits on it.
  if (w)
    w.onerror = () => {
      if (spare === w) spare = null;
      w.terminate();
    };
  spare = w;
}

export class DocumentRenderer {
  #worker: Worker | null = null;
  #seq = 0;
  #pending: {
    seq: number;
    body: string;
    resolve?: ImageResolver;
    forEditor: boolean;
    pieces: RenderPiece[];
    done: (r: DocumentRendering) => void;
    timer: ReturnType<typeof setTimeout>;
  } | null = null;
  #disposed = false;
  #broken = false;

  constructor(private readonly limitMs = RENDER_TIME_LIMIT_MS) {}

  #spawn(): Worker | null {
    if (this.#worker || typeof Worker === 'undefined') return this.#worker;
    this.#worker = spare ?? started_worker();
    spare = null;
    if (!this.#worker) return null;
    this.#worker.onmessage = (event: MessageEvent<RenderReply>) => {
      const p = this.#pending;
      const reply = event.data;
      if (!p || reply.seq !== p.seq) return;
      if (reply.part === 'pieces') {
        p.pieces = unpacked_pieces(reply);
        return;
      }
      clearTimeout(p.timer);
      this.#pending = null;
      const { fallback, outline, timestamps } = reply;
      p.done({ pieces: p.pieces, fallback, outline, timestamps });
    };
    // A worker that cannot start leaves the pass to the page itself rather than to the time limit.
    this.#worker.onerror = () => {
      this.#broken = true;
      this.#worker?.terminate();
      this.#worker = null;
      const p = this.#pending;
      this.#pending = null;
      if (p) {
        clearTimeout(p.timer);
        p.done(in_place(p.body, p.resolve, p.forEditor));
      }
    };
    return this.#worker;
  }

  /** The rendering of `body` (for the rich view with `forEditor`); a newer call supersedes an older
   * one, whose promise then never settles. */
  render(body: string, resolve?: ImageResolver, { forEditor = false }: { forEditor?: boolean } = {}): Promise<DocumentRendering> {
    const source = body ?? '';
    const seq = ++this.#seq;
    if (this.#pending) clearTimeout(this.#pending.timer);
    this.#pending = null;
    const worker = this.#disposed || this.#broken ? null : this.#spawn();
    if (!worker) return Promise.resolve().then(() => in_place(source, resolve, forEditor));
    return new Promise((done) => {
      const timer = setTimeout(() => {
        if (this.#pending?.seq !== seq) return;
        this.#pending = null;
        // A worker stuck on one body is of no use for the next.
        this.#worker?.terminate();
        this.#worker = null;
        if (forEditor) done({ pieces: [], fallback: 'slow', outline: [], timestamps: [] });
        else done({ pieces: plain_document_pieces(source, 'slow'), fallback: 'slow', outline: heading_outline(source), timestamps: document_timestamps(source) });
      }, this.limitMs);
      this.#pending = { seq, body: source, resolve, forEditor, pieces: [], done, timer };
      worker.postMessage({ seq, body: source, images: resolved_images(source, resolve), forEditor } satisfies RenderRequest);
    });
  }

  dispose(): void {
    this.#disposed = true;
    const idle = !this.#pending;
    if (this.#pending) clearTimeout(this.#pending.timer);
    this.#pending = null;
    // An idle worker holds nothing of this reader's: the next reader takes it as it is.
    if (idle && this.#worker && !spare) {
      this.#worker.onmessage = null;
      this.#worker.onerror = null;
      spare = this.#worker;
    } else this.#worker?.terminate();
    this.#worker = null;
  }
}

/** Waits for the page's next frame, so that each slice is drawn in a frame of its own (what a
 * frame draws grows with what was placed since the last one). A hidden page draws no frames; it
 * goes on at once there. */
export function next_turn(): Promise<void> {
  if (typeof document !== 'undefined' && document.visibilityState === 'visible' && typeof requestAnimationFrame === 'function')
    return new Promise((resolve) => requestAnimationFrame(() => resolve()));
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** How long one turn places pieces before the page draws a frame. */
export const PLACE_TURN_MS = 8;

/** Places pieces in `target` in slices, each slice in a block of its own (`dr__slice`), as many
 * slices a turn as fit in `turnMs`, then waits for the next frame: a frame then lays out the new
 * slices, not every block placed before them, and a long body takes a few frames rather than one a
 * slice (hundreds of frames for a large document). Stops when `cancelled` turns true. Only the
 * sanitised pieces of the renderer are ever placed. */
export async function place_pieces(target: HTMLElement, pieces: RenderPiece[], cancelled: () => boolean, sliceChars = 4_000, turnMs = PLACE_TURN_MS): Promise<void> {
  target.replaceChildren();
  let container: Element | null = null;
  let slice: HTMLElement | null = null;
  let budget = sliceChars;
  let turn = performance.now();
  for (const piece of pieces) {
    if (budget <= 0) {
      if (performance.now() - turn >= turnMs) {
        await next_turn();
        if (cancelled()) return;
        turn = performance.now();
      }
      slice = null;
      budget = sliceChars;
    }
    if (piece.inner && container) container.insertAdjacentHTML('beforeend', piece.html);
    else {
      if (!slice) {
        slice = target.appendChild(document.createElement('div'));
        slice.className = 'dr__slice';
      }
      slice.insertAdjacentHTML('beforeend', piece.html);
      const block = slice.lastElementChild;
      container = block?.tagName === 'TABLE' ? block.querySelector(':scope > tbody') : block;
    }
    budget -= piece.html.length;
  }
}
