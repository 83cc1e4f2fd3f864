/** Converts the rich editor's HTML to Markdown away from the page's thread. */
import { markdown_of_editor_html } from './editor-markdown';

self.onmessage = (event: MessageEvent<{ seq: number; html: string }>) => {
  const { seq, html } = event.data;
  let reply: { seq: number; markdown?: string; error?: string };
  try {
    reply = { seq, markdown: markdown_of_editor_html(html) };
  } catch (err) {
    reply = { seq, error: err instanceof Error ? err.message : String(err) };
  }
  (self as unknown as Worker).postMessage(reply);
};
