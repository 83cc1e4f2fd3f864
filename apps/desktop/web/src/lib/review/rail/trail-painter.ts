/** The arena's trails drawn in a worker on the canvas's offscreen side, where the browser allows it;
 * otherwise `startTrailWorker` gives null and the page draws them itself. */
import type { ArenaActor } from './arena';

export type TrailMessage =
  | { kind: 'canvas'; canvas: OffscreenCanvas }
  | { kind: 'actors'; actors: PackedActor[] }
  | { kind: 'frame'; t: number; activeKey: string; side: number };

/** An actor as the trails need it, its samples as (time, x, y) triples: tens of thousands of
 * objects would take the page a long pause to copy across, one array is handed over for free. */
export interface PackedActor {
  key: string;
  color: string;
  samples: Float64Array;
}

export function packActors(actors: ArenaActor[]): PackedActor[] {
  return actors.map((a) => {
    const samples = new Float64Array(a.samples.length * 3);
    a.samples.forEach((s, i) => {
      samples[i * 3] = s.fight_offset_ms;
      samples[i * 3 + 1] = s.x;
      samples[i * 3 + 2] = s.y;
    });
    return { key: a.key, color: a.color, samples };
  });
}

export function unpackActors(packed: PackedActor[]): ArenaActor[] {
  return packed.map((p) => {
    const samples = [];
    for (let i = 0; i + 2 < p.samples.length; i += 3) samples.push({ actor_id: p.key, fight_offset_ms: p.samples[i], x: p.samples[i + 1], y: p.samples[i + 2] });
    return { actorId: p.key, label: '', kind: 'player', color: p.color, key: p.key, deathAt: null, samples };
  });
}

export interface TrailPainter {
  setActors(actors: ArenaActor[]): void;
  draw(t: number, activeKey: string, side: number): void;
  close(): void;
}

/** `failed` is called once when the worker cannot draw after all (it did not load, or has no 2D
 * context there); the canvas then belongs to the worker and the caller draws on a new one. */
export function startTrailWorker(canvas: HTMLCanvasElement, failed: () => void): TrailPainter | null {
  if (typeof Worker === 'undefined' || typeof canvas.transferControlToOffscreen !== 'function') return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./trails.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  let dead = false;
  const fail = () => {
    if (dead) return;
    dead = true;
    worker.terminate();
    failed();
  };
  worker.onerror = fail;
  worker.onmessageerror = fail;
  worker.onmessage = (e: MessageEvent<{ ready?: boolean }>) => {
    if (e.data?.ready === false) fail();
  };
  const post = (m: TrailMessage, transfer: Transferable[] = []) => {
    if (dead) return;
    try {
      worker.postMessage(m, transfer);
    } catch {
      fail();
    }
  };
  try {
    const offscreen = canvas.transferControlToOffscreen();
    post({ kind: 'canvas', canvas: offscreen }, [offscreen]);
  } catch {
    worker.terminate();
    return null;
  }
  return {
    setActors: (actors) => {
      const packed = packActors(actors);
      post({ kind: 'actors', actors: packed }, packed.map((p) => p.samples.buffer));
    },
    draw: (t, activeKey, side) => post({ kind: 'frame', t, activeKey, side }),
    close: () => {
      dead = true;
      worker.terminate();
    }
  };
}
