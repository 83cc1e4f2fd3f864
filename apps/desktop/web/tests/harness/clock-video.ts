/**
 * Test videos with a burnt-in clock, made by ffmpeg: every frame shows its time on the shared timeline
 * as text ("+00:12.345", for people and screenshots) and as a strip of 16 black or white cells across the
 * top (bit i of the frame's number on the shared clock, plus a bias; for the tests to read). A POV that
 * starts `startMs` before (negative) or after the shared zero shows the shared time, not its own.
 *
 *   await makeClockVideo(join(dir, 'a.webm'), { startMs: -2000, seconds: 12 });
 *   // in the page: readClockCells(video) → shared ms of the frame shown, or null
 */
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const CLOCK_FPS = 25;
export const CLOCK_FRAME_MS = 1000 / CLOCK_FPS;
export const CLOCK_WIDTH = 320;
export const CLOCK_HEIGHT = 180;
/** Frame numbers are biased so that shared times before zero stay positive. */
export const CLOCK_BIAS_FRAMES = 10_000;
export const CLOCK_CELLS = 16;
export const CLOCK_CELL_HEIGHT = 20;
export const CLOCK_FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf';

export interface ClockVideo {
  startMs: number;
  seconds: number;
  /** Solid background colour, so POVs look apart on screenshots. */
  color?: string;
  label?: string;
  /** ffmpeg's container/codec arguments; default VP8 in WebM. */
  codec?: string[];
}

export async function makeClockVideo(out: string, v: ClockVideo): Promise<void> {
  const startFrames = Math.round(v.startMs / CLOCK_FRAME_MS);
  const cell = CLOCK_WIDTH / CLOCK_CELLS;
  const frame = `(n+${startFrames + CLOCK_BIAS_FRAMES})`;
  // One box per set bit, switched per frame by its timeline expression: far cheaper than a per-pixel filter.
  const cells = Array.from({ length: CLOCK_CELLS }, (_, i) =>
    `drawbox=x=${i * cell}:y=0:w=${cell}:h=${CLOCK_CELL_HEIGHT}:color=white:t=fill:enable='eq(mod(floor(${frame}/${2 ** i}),2),1)'`
  ).join(',');
  const shownMs = `(t*1000+${v.startMs})`;
  const text =
    `drawtext=fontfile=${CLOCK_FONT}:fontsize=28:fontcolor=white:x=12:y=70:` +
    `text='${v.label ?? ''} %{eif\\:${shownMs}/1000\\:d}.%{eif\\:mod(abs(${shownMs}),1000)\\:d\\:3}s'`;
  const filter = `drawbox=x=0:y=0:w=${CLOCK_WIDTH}:h=${CLOCK_CELL_HEIGHT}:color=black:t=fill,${cells},${text}`;
  const args = [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `color=c=${v.color ?? '0x204060'}:size=${CLOCK_WIDTH}x${CLOCK_HEIGHT}:rate=${CLOCK_FPS}:duration=${v.seconds}`,
    '-vf', filter,
    ...(v.codec ?? ['-c:v', 'libvpx', '-b:v', '400k', '-g', String(CLOCK_FPS), '-auto-alt-ref', '0', '-deadline', 'realtime', '-cpu-used', '8']),
    out
  ];
  await run('ffmpeg', args, { timeout: 120_000 });
}

/**
 * Reads the cells of the frame a video element shows. Runs in the page (self-contained for
 * Playwright): returns the shared time in ms, or null when the element has no frame.
 */
export function readClockCells(video: HTMLVideoElement, geometry = { cells: 16, cellHeight: 20, width: 320, bias: 10_000, frameMs: 40 }): number | null {
  if (!video || video.readyState < 2 || !video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = geometry.width;
  canvas.height = geometry.cellHeight;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  const scale = video.videoWidth / geometry.width;
  ctx.drawImage(video, 0, 0, video.videoWidth, geometry.cellHeight * scale, 0, 0, geometry.width, geometry.cellHeight);
  const cell = geometry.width / geometry.cells;
  let n = 0;
  for (let i = 0; i < geometry.cells; i++) {
    const [r, g, b] = ctx.getImageData(Math.floor(i * cell + cell / 2), Math.floor(geometry.cellHeight / 2), 1, 1).data;
    if ((r + g + b) / 3 > 127) n += 2 ** i;
  }
  return (n - geometry.bias) * geometry.frameMs;
}
