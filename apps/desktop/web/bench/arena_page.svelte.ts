/** Runs inside Chromium: the arena replay stepping through a fight with many position samples, against
 * the same tokens with one sample each (static), both with trails on. */
import { flushSync, mount, unmount } from 'svelte';
import ArenaReplay from '../src/lib/review/rail/ArenaReplay.svelte';
import { arenaActors, type PositionSample } from '../src/lib/review/rail/arena';

export interface ArenaResult {
  samples: number;
  frames: number;
  movingMs: number;
  staticMs: number;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ACTORS = 8;

function samples(total: number): PositionSample[] {
  const per = Math.floor(total / ACTORS);
  const out: PositionSample[] = [];
  for (let a = 0; a < ACTORS; a++) {
    for (let i = 0; i < per; i++) {
      const t = (i / per) * 600_000;
      out.push({ actor_id: `a${a}`, actor_name: `Actor ${a}`, actor_kind: a === 0 ? 'boss' : 'player', fight_offset_ms: t, x: 50 + 40 * Math.cos(t / 5000 + a), y: 50 + 40 * Math.sin(t / 5000 + a) });
    }
  }
  return out;
}

/** Median time per frame: a new playhead, the update flushed and laid out. */
function frames(list: PositionSample[], n: number): number {
  const host = document.createElement('div');
  host.style.width = '320px';
  document.body.append(host);
  const actors = arenaActors(list, [], [], {});
  const clock = $state({ playhead: 0 });
  const app = mount(ArenaReplay, {
    target: host,
    props: {
      actors,
      events: [],
      get playhead() {
        return clock.playhead;
      },
      phaseLabel: '',
      activePovKey: 'a1',
      setActivePovKey: () => {}
    }
  });
  flushSync();
  const times: number[] = [];
  for (let f = 0; f < n; f++) {
    const t = performance.now();
    clock.playhead = (f / n) * 600;
    flushSync();
    void host.getBoundingClientRect().width;
    times.push(performance.now() - t);
  }
  unmount(app);
  host.remove();
  return median(times);
}

export async function run(total: number, n: number): Promise<ArenaResult> {
  const moving = samples(total);
  const still = Array.from({ length: ACTORS }, (_, a) => moving.find((s) => s.actor_id === `a${a}`)!);
  frames(moving, 20);
  const movingMs = frames(moving, n);
  const staticMs = frames(still, n);
  return { samples: moving.length, frames: n, movingMs, staticMs };
}

(globalThis as unknown as { __arenaBench: typeof run }).__arenaBench = run;
