/// <reference lib="webworker" />
/** Draws the arena's trails on a canvas handed over from the page, so their rasterising (long,
 * self-crossing antialiased strokes, several milliseconds a frame) runs off the page's thread. */
import { drawTrails, type ArenaActor } from './arena';
import { unpackActors, type TrailMessage } from './trail-painter';

let ctx: OffscreenCanvasRenderingContext2D | null = null;
let actors: ArenaActor[] = [];
let frame: { t: number; activeKey: string; side: number } | null = null;
let scheduled = false;

function draw() {
  scheduled = false;
  if (!ctx || !frame) return;
  const { t, activeKey, side } = frame;
  const canvas = ctx.canvas;
  if (canvas.width !== side) canvas.width = canvas.height = side;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, side, side);
  drawTrails(ctx, actors, t, activeKey, side / 100);
}

self.onmessage = (e: MessageEvent<TrailMessage>) => {
  const m = e.data;
  if (m.kind === 'canvas') {
    ctx = m.canvas.getContext('2d');
    self.postMessage({ ready: ctx !== null });
    return;
  }
  if (m.kind === 'actors') actors = unpackActors(m.actors);
  else frame = { t: m.t, activeKey: m.activeKey, side: m.side };
  // Only the newest frame is drawn: requests that queued up behind a slow one are dropped.
  if (!scheduled) {
    scheduled = true;
    setTimeout(draw, 0);
  }
};
