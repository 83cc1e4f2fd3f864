/**
 * Test videos with a burnt-in clock, made by ffmpeg: every frame shows its time on the shared timeline
 * as text ("+00:12.345", for people and screenshots) and as a strip of 16 black or white cells across the
 * lower middle (bit i of the frame's number on the shared clock, plus a bias; for the tests to read). A POV that
 * starts `startMs` before (negative) or after the shared zero shows the shared time, not its own.
 *
 *   await makeClockVideo(join(dir, 'a.webm'), { startMs: -2000, seconds: 12 });
 *   await readClockStrip(await page.screenshot({ clip: strip }))   // shared ms of the frame shown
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
/** The strip sits below the text, clear of the stage's heads-up and play button. */
export const CLOCK_STRIP_Y = 120;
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
    `drawbox=x=${i * cell}:y=${CLOCK_STRIP_Y}:w=${cell}:h=${CLOCK_CELL_HEIGHT}:color=white:t=fill:enable='eq(mod(floor(${frame}/${2 ** i}),2),1)'`
  ).join(',');
  const shownMs = `(t*1000+${v.startMs})`;
  const text =
    `drawtext=fontfile=${CLOCK_FONT}:fontsize=28:fontcolor=white:x=12:y=70:` +
    `text='${v.label ?? ''} %{eif\\:${shownMs}/1000\\:d}.%{eif\\:mod(abs(${shownMs}),1000)\\:d\\:3}s'`;
  const filter = `drawbox=x=0:y=${CLOCK_STRIP_Y}:w=${CLOCK_WIDTH}:h=${CLOCK_CELL_HEIGHT}:color=black:t=fill,${cells},${text}`;
  const args = [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `color=c=${v.color ?? '0x204060'}:size=${CLOCK_WIDTH}x${CLOCK_HEIGHT}:rate=${CLOCK_FPS}:duration=${v.seconds}`,
    '-filter_threads', '1',
    '-vf', filter,
    ...(v.codec ?? ['-c:v', 'libvpx', '-b:v', '400k', '-g', String(CLOCK_FPS), '-auto-alt-ref', '0', '-deadline', 'realtime', '-cpu-used', '8', '-threads', '1']),
    out
  ];
  await run('ffmpeg', args, { timeout: 120_000 });
}

/**
 * Reads the clock from a screenshot (PNG) of the cell strip: the image is scaled to the strip's own
 * size by ffmpeg and each cell's middle pixel is read. A screenshot reads what is on screen, whatever
 * origin the media came from. Null when the strip is not a clock (a cell neither dark nor light).
 */
export async function readClockStrip(png: Buffer): Promise<number | null> {
  const raw = await new Promise<Buffer>((ok, fail) => {
    const p = execFile(
      'ffmpeg',
      ['-hide_banner', '-loglevel', 'error', '-f', 'png_pipe', '-i', 'pipe:0', '-vf', `scale=${CLOCK_WIDTH}:${CLOCK_CELL_HEIGHT}:flags=neighbor`, '-f', 'rawvideo', '-pix_fmt', 'gray', 'pipe:1'],
      { encoding: 'buffer', timeout: 30_000, maxBuffer: 1 << 20 },
      (err, stdout) => (err ? fail(err) : ok(stdout as Buffer))
    );
    p.stdin?.end(png);
  });
  const cell = CLOCK_WIDTH / CLOCK_CELLS;
  const row = Math.floor(CLOCK_CELL_HEIGHT / 2) * CLOCK_WIDTH;
  let n = 0;
  for (let i = 0; i < CLOCK_CELLS; i++) {
    const v = raw[row + Math.floor(i * cell + cell / 2)];
    if (v === undefined || (v > 64 && v < 192)) return null;
    if (v >= 192) n += 2 ** i;
  }
  return (n - CLOCK_BIAS_FRAMES) * CLOCK_FRAME_MS;
}
