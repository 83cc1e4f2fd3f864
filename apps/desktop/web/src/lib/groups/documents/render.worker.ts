/** Renders document bodies away from the page's thread: the HTML pieces, the outline and the clock
 * times of one body come from one request. */
import { document_timestamps, heading_outline, render_document } from './markdown';
import type { RenderRequest, RenderReply } from './document-render';

self.onmessage = (event: MessageEvent<RenderRequest>) => {
  const { seq, body, images } = event.data;
  const known = new Map(images);
  const out = render_document(body, (id) => known.get(id) ?? null, false, true);
  const reply: RenderReply = { seq, ...out, outline: heading_outline(body), timestamps: document_timestamps(body) };
  (self as unknown as Worker).postMessage(reply);
};
