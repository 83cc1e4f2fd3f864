/** Runs inside Chromium: opens one body in the document reader, or in the editor's rich view, and
 * reports the longest task the page's thread ran from the mount until the body was shown (in the
 * reader with its contents). */
import '../src/app.css';
import { mount, unmount } from 'svelte';
import DocumentEditor from '../src/lib/documents/DocumentEditor.svelte';
import DocumentReader from '../src/lib/documents/DocumentReader.svelte';

export interface OpenResult {
  ms: number;
  longestTaskMs: number;
  state: string;
}

let held = '';

/** Takes the body in a task of its own: handing a large text into the page is the harness's work,
 * not the reader's, and stays out of the tasks measured. */
function hold(body: string): void {
  held = body;
}

function long_tasks(): { tasks: number[]; stop: () => Promise<number> } {
  const tasks: number[] = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  return {
    tasks,
    stop: async () => {
      // Long-task entries are delivered after the task; give the observer a turn.
      await new Promise((r) => setTimeout(r, 100));
      observer.disconnect();
      return Math.max(0, ...tasks);
    }
  };
}

const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));

/** Opens the held body in the rich view, as the document page's editor does, and reports the
 * longest task until the rich text holds the whole body (the view is busy while it fills in). */
async function openRich(): Promise<OpenResult> {
  const body = held;
  const watch = long_tasks();
  const target = document.body.appendChild(document.createElement('div'));
  const t0 = performance.now();
  const doc = { id: 'bench', group_id: 'bench', title: 'Bench', encounter_key: null, encounter_name: null, body, rev: 1, updated_by_name: null, updated_at: '2026-03-14T19:30:00.000Z', images: [] };
  const app = mount(DocumentEditor, { target, props: { doc, onSaved: () => {}, onDone: () => {} } });
  const prose = () => target.querySelector('.de__surface .ProseMirror');
  const filled = () => !!prose()?.childElementCount && !target.querySelector('.de__surface[aria-busy="true"]');
  const state = () => (filled() ? 'formatted' : target.querySelector('.de__source, textarea[aria-label="Markdown source"]') ? 'source' : 'rendering');
  for (let waited = 0; state() === 'rendering' && waited < 120_000; waited += 10) await new Promise((r) => setTimeout(r, 10));
  await frame();
  const ms = performance.now() - t0;
  const result = { ms, longestTaskMs: await watch.stop(), state: state() };
  unmount(app);
  target.remove();
  return result;
}

async function open(): Promise<OpenResult> {
  const body = held;
  const watch = long_tasks();
  const target = document.body.appendChild(document.createElement('div'));
  const t0 = performance.now();
  const app = mount(DocumentReader, { target, props: { body } });
  const state = () => target.querySelector('article')?.getAttribute('data-state') ?? 'rendering';
  while (state() === 'rendering') await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const ms = performance.now() - t0;
  // The contents list is drawn a batch a frame after the text: wait until it stops growing.
  const entries = () => target.querySelectorAll('.dr__entry').length;
  for (let seen = -1, still = 0; still < 3; ) {
    await frame();
    const now = entries();
    still = now === seen ? still + 1 : 0;
    seen = now;
  }
  const result = { ms, longestTaskMs: await watch.stop(), state: state() };
  unmount(app);
  target.remove();
  return result;
}

Object.assign(globalThis, { __holdDocument: hold, __openDocument: open, __openRich: openRich });
