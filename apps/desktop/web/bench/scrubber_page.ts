/** Runs inside Chromium: mounts the review scrubber with many markers, against as many plain
 * absolutely placed elements written straight into the document. The page loads the app's
 * stylesheet, with the scrubber's own rules, so the pins are laid out as the app lays them out. */
import '../src/app.css';
import { flushSync, mount, unmount } from 'svelte';
import Scrubber from '../src/lib/review/timeline/Scrubber.svelte';
import type { Marker } from '../src/lib/review/types';

export interface ScrubberResult {
  markers: number;
  runs: number;
  scrubberMs: number;
  plainMs: number;
  /** Marker pins the scrubber had in the document in its last run. */
  drawn: number;
  /** How the last run's pins were laid out: a pin's position, and its box in px. */
  pinPosition: string;
  pinBox: { width: number; height: number };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const TYPES = ['death', 'phase', 'ability', 'pull', 'wipe', 'clear', 'custom'];

function markers(n: number): Marker[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `m${i}`,
    fight_id: 'p1',
    timestamp_ms: Math.round((i / n) * 600_000),
    marker_type: TYPES[i % TYPES.length],
    label: `Marker ${i}`
  }));
}

/** Layout included: both sides are measured to the first forced layout after building. */
function settle(el: HTMLElement) {
  void el.getBoundingClientRect().width;
}

export async function run(n: number, runs: number): Promise<ScrubberResult> {
  const list = markers(n);
  const scrub: number[] = [];
  const plain: number[] = [];
  let drawn = 0;
  let pinPosition = '';
  let pinBox = { width: 0, height: 0 };
  for (let r = 0; r < runs; r++) {
    const host = document.createElement('div');
    host.style.width = '1200px';
    document.body.append(host);
    let t = performance.now();
    const app = mount(Scrubber, { target: host, props: { playhead: 12, duration: 600, setPlayhead: () => {}, markers: list, povTracks: [] } });
    flushSync();
    settle(host);
    scrub.push(performance.now() - t);
    const pins = host.querySelectorAll<HTMLElement>('[data-testid="marker-pin"]');
    drawn = pins.length;
    if (pins.length) {
      const last = pins[pins.length - 1];
      pinPosition = getComputedStyle(last).position;
      const box = last.getBoundingClientRect();
      pinBox = { width: box.width, height: box.height };
    }
    unmount(app);
    host.remove();

    const bare = document.createElement('div');
    bare.style.cssText = 'position:relative;width:1200px;height:32px';
    document.body.append(bare);
    t = performance.now();
    for (const m of list) {
      const s = document.createElement('span');
      s.style.cssText = `position:absolute;bottom:0;height:12px;width:2px;left:${(m.timestamp_ms / 1000 / 600) * 100}%`;
      s.title = m.label;
      bare.append(s);
    }
    settle(bare);
    plain.push(performance.now() - t);
    bare.remove();
    await new Promise((ok) => setTimeout(ok, 0));
  }
  return { markers: n, runs, scrubberMs: median(scrub), plainMs: median(plain), drawn, pinPosition, pinBox };
}

(globalThis as unknown as { __scrubberBench: typeof run }).__scrubberBench = run;
