/** Runs inside Chromium: the arena replay stepping through a fight with many position samples, against
 * plain DOM and canvas code in the same page that draws the same picture from the same samples with
 * the least work a frame needs; beside them, unjudged, the arena with the same motion from one sample
 * per frame step and with tokens standing still (one sample each). Trails are on everywhere. */
import '../src/app.css';
import { flushSync, mount, unmount } from 'svelte';
import ArenaReplay from '../src/lib/review/rail/ArenaReplay.svelte';
import { arenaActors, BOSS_COLOR } from '../src/lib/review/rail/arena';
import type { PositionSample } from '../src/lib/review/types';
import type { ReferenceMessage, ReferenceTrack } from './arena_reference.worker';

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
  reference: Side;
  sparse: Side;
  still: Side;
  /** Largest gap, in CSS pixels, between a token of the arena and the same token of the reference at
   * the same playhead (position or size). */
  tokenGapPx: number;
  /** The arena's trail canvas was handed to a worker, as the reference's is. */
  arenaTrailsInWorker: boolean;
  /** Frames the reference's worker stroked, of the frames it was sent. */
  referenceDrawn: number;
  referenceSent: number;
  /** Every arena lay wholly inside the viewport while measured. */
  inView: boolean;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ACTORS = 8;
const FIGHT_MS = 600_000;
const ACTIVE = 'a1';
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

interface Arena {
  host: HTMLElement;
  samples: number;
  /** Puts the playhead at `seconds` and does the frame's work up to the page's own updates. */
  advance(seconds: number): void;
  close(): void;
  update: number[];
  frame: number[];
}

function hostBox(): HTMLElement {
  const host = document.createElement('div');
  host.style.width = '320px';
  host.style.display = 'inline-block';
  host.style.verticalAlign = 'top';
  document.body.append(host);
  return host;
}

function mountArena(list: PositionSample[]): Arena {
  const host = hostBox();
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
      activePovKey: ACTIVE,
      setActivePovKey: () => {}
    }
  });
  flushSync();
  return {
    host,
    samples: list.length,
    advance(seconds) {
      clock.playhead = seconds;
      flushSync();
    },
    close: () => {
      unmount(app);
      host.remove();
    },
    update: [],
    frame: []
  };
}

interface Reference extends Arena {
  /** Frames its worker stroked so far and whether it has a 2D context. */
  drawn(): Promise<{ drawn: number; context: boolean }>;
  sent(): number;
}

/** The same picture in plain DOM: the arena's static parts written once with the app's classes; per
 * frame, one transform per token, the clock's text when it changes, and the playhead posted to a
 * worker that strokes the trails on the canvas handed over to it. */
function mountReference(list: PositionSample[]): Reference {
  const host = hostBox();
  const byActor = new Map<string, { kind: string; name: string; rows: PositionSample[] }>();
  for (const s of list) {
    let a = byActor.get(s.actor_id);
    if (!a) byActor.set(s.actor_id, (a = { kind: s.actor_kind ?? 'player', name: s.actor_name ?? '', rows: [] }));
    a.rows.push(s);
  }
  const actors = [...byActor].map(([id, a]) => {
    const n = a.rows.length;
    const times = new Float64Array(n);
    const xs = new Float64Array(n);
    const ys = new Float64Array(n);
    a.rows.forEach((s, i) => {
      times[i] = s.fight_offset_ms;
      xs[i] = s.x;
      ys[i] = s.y;
    });
    const boss = a.kind === 'boss';
    const active = id === ACTIVE;
    const size = boss ? 36 : active ? 22 : 18;
    return { id, times, xs, ys, boss, active, size, color: boss ? BOSS_COLOR : '#888', label: a.name.slice(0, 4).toUpperCase() };
  });
  const players = actors.filter((a) => !a.boss).length;
  const tokenHtml = actors
    .map(
      (a) =>
        `<div class="absolute left-0 top-0 flex -translate-x-1/2 -translate-y-1/2 items-center justify-center rounded-full font-bold text-black${a.boss || a.active ? ' ring-2' : ''}" ` +
        `style="width:${a.size}px;height:${a.size}px;font-size:${a.size >= 30 ? 9 : a.size >= 20 ? 8 : 7}px;background:${a.color}" data-testid="arena-token">${a.label}</div>`
    )
    .join('');
  host.innerHTML =
    `<section class="rounded border border-lv-line p-2">` +
    `<p class="text-[10px] uppercase tracking-wider text-lv-ink-dim">Arena replay</p>` +
    `<div class="flex items-baseline gap-2"><h3 class="text-sm font-semibold">Top-down · ACT positions</h3><span class="ml-auto text-xs text-lv-ink-soft">—</span></div>` +
    `<div class="relative mt-2 aspect-square w-full overflow-hidden rounded-full bg-lv-bg-panel" data-testid="arena-field">` +
    `<span class="absolute left-1/2 top-0 -translate-x-1/2 text-[9px]">N</span>` +
    `<span class="absolute right-1 top-1/2 -translate-y-1/2 text-[9px]">E</span>` +
    `<span class="absolute bottom-0 left-1/2 -translate-x-1/2 text-[9px]">S</span>` +
    `<span class="absolute left-1 top-1/2 -translate-y-1/2 text-[9px]">W</span>` +
    `<svg class="absolute inset-0 h-full w-full" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true">` +
    `<circle cx="50" cy="50" r="25" fill="none" stroke="currentColor" stroke-opacity="0.15" stroke-width="0.3" />` +
    `<line x1="50" y1="0" x2="50" y2="100" stroke="currentColor" stroke-opacity="0.1" stroke-width="0.3" />` +
    `<line x1="0" y1="50" x2="100" y2="50" stroke="currentColor" stroke-opacity="0.1" stroke-width="0.3" /></svg>` +
    `<canvas class="pointer-events-none absolute inset-0 h-full w-full" aria-hidden="true" data-testid="arena-trails"></canvas>` +
    tokenHtml +
    `</div>` +
    `<div class="mt-2 flex items-center gap-2 text-xs"><span class="font-mono">@0:00</span><span class="flex-1"></span>` +
    `<button type="button" class="lv-btn" aria-pressed="true">Trails</button><span class="text-lv-ink-dim">${players} POV · synced</span></div>` +
    `</section>`;
  const field = host.querySelector<HTMLElement>('[data-testid=arena-field]')!;
  const tokens = [...field.querySelectorAll<HTMLElement>('[data-testid=arena-token]')];
  const clock = host.querySelector<HTMLElement>('.font-mono')!;
  const fieldPx = field.clientWidth;
  const perCent = fieldPx / 100;
  const side = Math.max(1, Math.round(fieldPx * (window.devicePixelRatio || 1)));

  const worker = new Worker(new URL('./arena_reference.worker.ts', import.meta.url), { type: 'module' });
  const canvas = field.querySelector('canvas')!.transferControlToOffscreen();
  // The worker gets its own copy of the samples; the page keeps its arrays for the tokens.
  const tracks: ReferenceTrack[] = actors.map((a) => ({ times: a.times.slice(), xs: a.xs.slice(), ys: a.ys.slice(), color: a.color, alpha: a.active ? 0.7 : 0.18 }));
  const post = (m: ReferenceMessage, transfer: Transferable[] = []) => worker.postMessage(m, transfer);
  post({ kind: 'start', canvas, tracks }, [canvas, ...tracks.flatMap((t) => [t.times.buffer, t.xs.buffer, t.ys.buffer])]);

  let shown = '@0:00';
  let sent = 0;
  const place = (i: number, t: number) => {
    const { times, xs, ys } = actors[i];
    const last = times.length - 1;
    let x: number;
    let y: number;
    if (t <= times[0]) {
      x = xs[0];
      y = ys[0];
    } else if (t >= times[last]) {
      x = xs[last];
      y = ys[last];
    } else {
      let lo = 0;
      let hi = last;
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (times[mid] <= t) lo = mid;
        else hi = mid;
      }
      const f = (t - times[lo]) / (times[hi] - times[lo]);
      x = xs[lo] + (xs[hi] - xs[lo]) * f;
      y = ys[lo] + (ys[hi] - ys[lo]) * f;
    }
    tokens[i].style.transform = `translate(${x * perCent}px, ${y * perCent}px)`;
  };
  const advance = (seconds: number) => {
    const t = seconds * 1000;
    for (let i = 0; i < tokens.length; i++) place(i, t);
    const s = Math.max(0, Math.floor(seconds));
    const text = `@${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
    if (text !== shown) clock.textContent = shown = text;
    post({ kind: 'frame', t, side });
    sent++;
  };
  advance(0);
  return {
    host,
    samples: list.length,
    advance,
    close: () => {
      worker.terminate();
      host.remove();
    },
    update: [],
    frame: [],
    sent: () => sent,
    drawn: () =>
      new Promise((done) => {
        worker.onmessage = (e: MessageEvent<{ drawn: number; context: boolean }>) => done(e.data);
        post({ kind: 'count' });
      })
  };
}

/** n animation frames of one arena, each moving the playhead one step on. */
function frames(a: Arena, n: number, from: number, record: boolean): Promise<void> {
  return new Promise((done) => {
    const channel = new MessageChannel();
    let began = 0;
    let f = 0;
    channel.port1.onmessage = () => {
      if (record) a.frame.push(performance.now() - began);
      if (f === n) {
        channel.port1.close();
        done();
      }
    };
    const step = () => {
      began = performance.now();
      a.advance(((from + f) * STEP_S) % (FIGHT_MS / 1000));
      void a.host.getBoundingClientRect().width;
      if (record) a.update.push(performance.now() - began);
      channel.port2.postMessage(0);
      if (++f < n) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

/** Each token's box relative to its field. */
function tokenBoxes(host: HTMLElement): DOMRect[] {
  const field = host.querySelector('[data-testid=arena-field]')!.getBoundingClientRect();
  return [...host.querySelectorAll('[data-testid=arena-token]')].map((t) => {
    const r = t.getBoundingClientRect();
    return new DOMRect(r.x - field.x, r.y - field.y, r.width, r.height);
  });
}

/** The arenas take turns, so a busy machine weighs on each alike. */
export async function run(total: number, n: number): Promise<ArenaResult> {
  const many = samples(Math.floor(total / ACTORS));
  const moving = mountArena(many);
  const reference = mountReference(many);
  const sparse = mountArena(samples(FIGHT_MS / 1000 / STEP_S + 1));
  const still = mountArena(samples(1));
  const arenas = [moving, reference, sparse, still];
  const inView = arenas.every((a) => {
    const r = a.host.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  });
  for (const a of arenas) await frames(a, 20, 0, false);
  const rounds = 4;
  const per = Math.ceil(n / rounds);
  for (let r = 0; r < rounds; r++) for (const a of arenas) await frames(a, per, r * per, true);

  // The same picture: at one playhead, every token of the reference where the arena's is.
  const at = 123.4;
  moving.advance(at);
  reference.advance(at);
  const mine = tokenBoxes(moving.host);
  const theirs = tokenBoxes(reference.host);
  let tokenGapPx = mine.length === theirs.length && mine.length > 0 ? 0 : Infinity;
  mine.forEach((m, i) => {
    const o = theirs[i];
    if (o) tokenGapPx = Math.max(tokenGapPx, Math.abs(m.x - o.x), Math.abs(m.y - o.y), Math.abs(m.width - o.width), Math.abs(m.height - o.height));
  });
  // A canvas whose drawing was handed to a worker refuses a context on the page's side.
  let arenaTrailsInWorker = false;
  try {
    moving.host.querySelector<HTMLCanvasElement>('[data-testid=arena-trails]')!.getContext('2d');
  } catch {
    arenaTrailsInWorker = true;
  }
  const { drawn, context } = await reference.drawn();

  const side = (a: Arena): Side => ({
    samples: a.samples,
    tokens: a.host.querySelectorAll('[data-testid=arena-token]').length,
    trails: a.host.querySelectorAll('[data-testid=arena-trails]').length,
    updateMs: median(a.update),
    frameMs: median(a.frame)
  });
  const result: ArenaResult = {
    frames: rounds * per,
    moving: side(moving),
    reference: side(reference),
    sparse: side(sparse),
    still: side(still),
    tokenGapPx,
    arenaTrailsInWorker,
    referenceDrawn: context ? drawn : 0,
    referenceSent: reference.sent(),
    inView
  };
  for (const a of arenas) a.close();
  return result;
}

(globalThis as unknown as { __arenaBench: typeof run }).__arenaBench = run;
