/** Runs inside Chromium: the arena replay stepping through a fight with many position samples, against
 * the same motion from one sample per frame step, and against tokens with one sample each (standing
 * still), all with trails on. */
import '../src/app.css';
import { flushSync, mount, unmount } from 'svelte';
import ArenaReplay from '../src/lib/review/rail/ArenaReplay.svelte';
import { arenaActors, type PositionSample } from '../src/lib/review/rail/arena';

export interface Side {
  samples: number;
  tokens: number;
  trails: number;
  /** Median per frame: the playhead moved, the arena updated, style and layout done. */
  updateMs: number;
  /** Median per frame: from the frame's callback to the first task after it (paint and commit too). */
  frameMs: number;
}
export interface ArenaResult {
  frames: number;
  moving: Side;
  sparse: Side;
  still: Side;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ACTORS = 8;
const FIGHT_MS = 600_000;
/** Playhead seconds per frame: a frame step every sample of the sparse arena lands on. */
const STEP_S = 2.5;

function samples(perActor: number): PositionSample[] {
  const out: PositionSample[] = [];
  for (let a = 0; a < ACTORS; a++) {
    for (let i = 0; i < perActor; i++) {
      const t = perActor === 1 ? 0 : (i / (perActor - 1)) * FIGHT_MS;
      out.push({ actor_id: `a${a}`, actor_name: `Actor ${a}`, actor_kind: a === 0 ? 'boss' : 'player', fight_offset_ms: t, x: 50 + 40 * Math.cos(t / 5000 + a), y: 50 + 40 * Math.sin(t / 5000 + a) });
    }
  }
  return out;
}

interface Mounted {
  host: HTMLElement;
  clock: { playhead: number };
  app: ReturnType<typeof mount>;
  samples: number;
  update: number[];
  frame: number[];
}

function mountArena(list: PositionSample[]): Mounted {
  const host = document.createElement('div');
  host.style.width = '320px';
  host.style.display = 'inline-block';
  document.body.append(host);
  const clock = $state({ playhead: 0 });
  const app = mount(ArenaReplay, {
    target: host,
    props: {
      actors: arenaActors(list, [], [], {}),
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
  return { host, clock, app, samples: list.length, update: [], frame: [] };
}

/** n animation frames of one arena, each moving the playhead one step on. */
function frames(m: Mounted, n: number, from: number, record: boolean): Promise<void> {
  return new Promise((done) => {
    const channel = new MessageChannel();
    let began = 0;
    let f = 0;
    channel.port1.onmessage = () => {
      if (record) m.frame.push(performance.now() - began);
      if (f === n) {
        channel.port1.close();
        done();
      }
    };
    const step = () => {
      began = performance.now();
      m.clock.playhead = ((from + f) * STEP_S) % (FIGHT_MS / 1000);
      flushSync();
      void m.host.getBoundingClientRect().width;
      if (record) m.update.push(performance.now() - began);
      channel.port2.postMessage(0);
      if (++f < n) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

/** The arenas take turns, so a busy machine weighs on each alike. */
export async function run(total: number, n: number): Promise<ArenaResult> {
  const arenas = [samples(Math.floor(total / ACTORS)), samples(FIGHT_MS / 1000 / STEP_S + 1), samples(1)].map(mountArena);
  for (const a of arenas) await frames(a, 20, 0, false);
  const rounds = 4;
  const per = Math.ceil(n / rounds);
  for (let r = 0; r < rounds; r++) for (const a of arenas) await frames(a, per, r * per, true);
  const side = (m: Mounted): Side => ({
    samples: m.samples,
    tokens: m.host.querySelectorAll('[data-testid=arena-token]').length,
    trails: m.host.querySelectorAll('[data-testid=arena-trails]').length,
    updateMs: median(m.update),
    frameMs: median(m.frame)
  });
  const [moving, sparse, still] = arenas.map(side);
  for (const a of arenas) {
    unmount(a.app);
    a.host.remove();
  }
  return { frames: rounds * per, moving, sparse, still };
}

(globalThis as unknown as { __arenaBench: typeof run }).__arenaBench = run;
