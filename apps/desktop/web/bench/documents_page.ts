/** Runs inside Chromium: opens one body in the document reader and reports the longest task the
 * page's thread ran from the mount until the reader showed its rendering. */
import '../src/app.css';
import { mount, unmount } from 'svelte';
import DocumentReader from '../src/lib/groups/documents/DocumentReader.svelte';

export interface OpenResult {
  ms: number;
  longestTaskMs: number;
  state: string;
}

async function open(body: string): Promise<OpenResult> {
  const tasks: number[] = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const target = document.body.appendChild(document.createElement('div'));
  const t0 = performance.now();
  const app = mount(DocumentReader, { target, props: { body } });
  const state = () => target.querySelector('article')?.getAttribute('data-state') ?? 'rendering';
  while (state() === 'rendering') await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const ms = performance.now() - t0;
  // Long-task entries are delivered after the task; give the observer a turn.
  await new Promise((r) => setTimeout(r, 100));
  observer.disconnect();
  const result = { ms, longestTaskMs: Math.max(0, ...tasks), state: state() };
  unmount(app);
  target.remove();
  return result;
}

(globalThis as unknown as { __openDocument: typeof open }).__openDocument = open;
