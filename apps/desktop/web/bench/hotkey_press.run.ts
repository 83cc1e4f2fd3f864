/** `npm run bench`: a hotkey press to its request on the wire, through the whole pipeline (decision,
 * sender, live call), against a bare `fetch` issued from the same event. Goal: ratio ≤ 1.2. */
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, it } from 'vitest';
import { HotkeyPipeline } from '$lib/desktop/hotkeys/pipeline';
import { HotkeySender } from '$lib/desktop/hotkeys/sender';
import { vocabulary_of } from '$lib/shared/vocabulary';

const RUNS = 300;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

it('hotkey press to the wire', { timeout: 120_000 }, async () => {
  let arrived: (() => void) | null = null;
  const server = createServer((req, res) => {
    arrived?.();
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
  const measure = async (fire: () => unknown) => {
    const on = new Promise<void>((ok) => (arrived = ok));
    const t0 = performance.now();
    fire();
    await on;
    return performance.now() - t0;
  };
  const piped: number[] = [];
  const bare: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    // Alternate, so both see the same machine.
    piped.push(await measure(() => pipeline.handle({ action: 'lorvek.marker.death', pressed_at_ms: Date.now() })));
    bare.push(await measure(() => post('/api/sessions/s1/markers/live', { marker_type: 'death', age_ms: 0, client_ref: 'x' })));
  }
  await new Promise((r) => setTimeout(r, 50));
  server.close();
  const ratio = median(piped) / median(bare);
  process.stdout.write(
    `hotkey press to request on the wire (medians of ${RUNS}): pipeline ${median(piped).toFixed(3)} ms, bare fetch ${median(bare).toFixed(3)} ms; ratio ${ratio.toFixed(2)} (goal ≤ 1.2: ${ratio <= 1.2 ? 'met' : 'MISSED'})\n`
  );
  expect(piped).toHaveLength(RUNS);
});
