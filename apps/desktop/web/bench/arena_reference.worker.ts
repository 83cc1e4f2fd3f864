/// <reference lib="webworker" />
/** The bench's plain trail drawer: the canvas handed over from the page, each actor's samples as three
 * typed arrays, and on every frame the bare 2D calls for eight 25-point polylines. */

export interface ReferenceTrack {
  times: Float64Array;
  xs: Float64Array;
  ys: Float64Array;
  color: string;
  alpha: number;
}

export type ReferenceMessage =
  | { kind: 'start'; canvas: OffscreenCanvas; tracks: ReferenceTrack[] }
  | { kind: 'frame'; t: number; side: number }
  | { kind: 'count' };

const POINTS = 25;
let ctx: OffscreenCanvasRenderingContext2D | null = null;
let tracks: ReferenceTrack[] = [];
let drawn = 0;

/** Index of the last sample at or before t, for 0 < t < the last sample's time. */
function before(times: Float64Array, t: number): number {
  let lo = 0;
  let hi = times.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (times[mid] <= t) lo = mid;
    else hi = mid;
  }
  return lo;
}

function draw(t: number, side: number) {
  if (!ctx) return;
  const canvas = ctx.canvas;
  if (canvas.width !== side) canvas.width = canvas.height = side;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, side, side);
  const k = side / 100;
  ctx.setTransform(k, 0, 0, k, 0, 0);
  ctx.lineWidth = 0.5;
  for (const { times, xs, ys, color, alpha } of tracks) {
    ctx.strokeStyle = color;
    ctx.globalAlpha = alpha;
    ctx.beginPath();
    const last = times.length - 1;
    for (let p = 0; p < POINTS; p++) {
      const at = (t * p) / (POINTS - 1);
      let x: number;
      let y: number;
      if (at <= times[0]) {
        x = xs[0];
        y = ys[0];
      } else if (at >= times[last]) {
        x = xs[last];
        y = ys[last];
      } else {
        const i = before(times, at);
        const f = (at - times[i]) / (times[i + 1] - times[i]);
        x = xs[i] + (xs[i + 1] - xs[i]) * f;
        y = ys[i] + (ys[i + 1] - ys[i]) * f;
      }
      if (p === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
  drawn++;
}

self.onmessage = (e: MessageEvent<ReferenceMessage>) => {
  const m = e.data;
  if (m.kind === 'start') {
    ctx = m.canvas.getContext('2d');
    tracks = m.tracks;
  } else if (m.kind === 'frame') draw(m.t, m.side);
  else self.postMessage({ drawn, context: ctx !== null });
};
