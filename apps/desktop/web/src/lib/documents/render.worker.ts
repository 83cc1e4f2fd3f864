/** Renders document bodies away from the page's thread: the HTML pieces, the outline and the clock
 * times of one body come from one request. */
import { document_timestamps, heading_outline, render_document } from './markdown';
import type { RenderPiece } from './markdown';
import type { PackedPieces, RenderRequest, RenderReply } from './document-render';

/** Every piece's UTF-8 bytes one after the other in one buffer, to be handed over rather than
 * copied (reading long strings out of a message is slow on the page). */
function packed_pieces(pieces: RenderPiece[]): PackedPieces {
  const encoder = new TextEncoder();
  const chunks = pieces.map((p) => encoder.encode(p.html));
  const bytes = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  const ends: number[] = [];
  const inner: number[] = [];
  let at = 0;
  chunks.forEach((chunk, i) => {
    bytes.set(chunk, at);
    at += chunk.length;
    ends.push(at);
    if (pieces[i].inner) inner.push(i);
  });
  return { html: bytes.buffer, ends, inner };
}

self.onmessage = (event: MessageEvent<RenderRequest>) => {
  const { seq, body, images, forEditor = false } = event.data;
  const known = new Map(images);
  const out = render_document(body, (id) => known.get(id) ?? null, forEditor, true);
  const post = (reply: RenderReply) => (self as unknown as Worker).postMessage(reply);
  const packed = packed_pieces(out.pieces);
  (self as unknown as Worker).postMessage({ seq, part: 'pieces', ...packed } satisfies RenderReply, [packed.html]);
  if (forEditor) post({ seq, part: 'rest', fallback: out.fallback, outline: [], timestamps: [] });
  else post({ seq, part: 'rest', fallback: out.fallback, outline: heading_outline(body), timestamps: document_timestamps(body) });
};
