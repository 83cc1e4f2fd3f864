/** `npm run bench`: a hotkey press to its request on the wire, through the whole pipeline (decision,
 * sender, live call), against a bare `fetch` issued from the same event. Goal: ratio ≤ 1.2. */
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { HotkeyPipeline } from '$lib/desktop/hotkeys/pipeline';
import { HotkeySender } from '$lib/desktop/hotkeys/sender';
import { vocabulary_of } from '$lib/shared/vocabulary';
import { benchmark, BenchFailure, sized } from './verdict';

const RUNS = sized(300, 20);
const GOAL_RATIO = 1.2;
const ARRIVAL_LIMIT_MS = 10_000;
const GOAL = 'hotkey press to the wire';
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

benchmark('hotkey press to the wire', [GOAL], async (verdict) => {
  let arrived: ((path: string) => void) | null = null;
  const server = createServer((req, res) => {
    arrived?.(req.url ?? '');
    req.resume();
    req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end('{}'));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const post = (path: string, body: unknown) => fetch(base + path, { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } }).then((r) => r.json());
  const game = { key: 'ffxiv', capabilities: { marker_types: ['death'] } };
  const feed = { items: [], latest: null, overlayActive: true, push: () => ({}) };
  const sender = new HotkeySender({
    markerLive: (sid, body) => post(`/api/sessions/${sid}/markers/live`, body),
    pullStart: (sid, body) => post(`/api/sessions/${sid}/pulls/live/start`, body),
    pullEnd: (sid, body) => post(`/api/sessions/${sid}/pulls/live/end`, body),
    queue: async () => 1,
    list: async () => [],
    ack: async () => 0,
    now: () => Date.now(),
    recordedSecs: () => 60,
    userId: () => 'u1',
    vocabulary: () => vocabulary_of(game),
    report: () => undefined
  });
  sender.knownLength = 0;
  const pipeline = new HotkeyPipeline({
    recording: () => true,
    game: () => game,
    canCallSegments: () => true,
    session: () => 's1',
    actReceiving: async () => false,
    saveBuffer: async () => '',
    stop: async () => ({}),
    sender,
    feed: feed as never,
    toast: () => undefined,
    now: () => Date.now()
  });
  const answers: Promise<unknown>[] = [];
  // Each press must put its own marker request on the wire, within a bound.
  const measure = async (what: string, fire: () => unknown) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const on = new Promise<string>((ok, fail) => {
      arrived = ok;
      timer = setTimeout(() => fail(new BenchFailure(`${what}: no request reached the service within ${ARRIVAL_LIMIT_MS / 1000} s`)), ARRIVAL_LIMIT_MS);
    });
    const t0 = performance.now();
    answers.push(Promise.resolve(fire()));
    const path = await on.finally(() => clearTimeout(timer));
    const ms = performance.now() - t0;
    arrived = null;
    if (path !== '/api/sessions/s1/markers/live') throw new BenchFailure(`${what}: the request went to ${path}`);
    return ms;
  };
  const piped: number[] = [];
  const bare: number[] = [];
  try {
    for (let i = 0; i < RUNS; i++) {
      // Alternate, so both see the same machine.
      piped.push(await measure(`press ${i + 1}`, () => pipeline.handle({ action: 'lorvek.marker.death', pressed_at_ms: Date.now() })));
      bare.push(await measure(`bare fetch ${i + 1}`, () => post('/api/sessions/s1/markers/live', { marker_type: 'death', age_ms: 0, client_ref: 'x' })));
    }
  } finally {
    await Promise.allSettled(answers);
    server.closeIdleConnections();
    await new Promise((r) => server.close(r));
  }
  const ratio = median(piped) / median(bare);
  process.stdout.write(
    `hotkey press to request on the wire (medians of ${RUNS}): pipeline ${median(piped).toFixed(3)} ms, bare fetch ${median(bare).toFixed(3)} ms; ratio ${ratio.toFixed(2)} (goal ≤ ${GOAL_RATIO})\n`
  );
  verdict.goal(GOAL, median(piped), median(bare), 'ms', `ratio <= ${GOAL_RATIO}`, ratio <= GOAL_RATIO);
}, 120_000);
