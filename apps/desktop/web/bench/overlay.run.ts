/** `npm run bench`: the overlay driver's commands while nothing changes for 10 s, and the cost of
 * composing one frame against `JSON.stringify` of that same frame. */
import type { OverlayFrame } from '$lib/shared/types';
import type { FeedItem } from '$lib/desktop/hotkeys/feed.svelte';
import { normaliseSettings } from '$lib/desktop/overlay/compose';
import { OverlayDriver } from '$lib/desktop/overlay/driver';
import { benchmark, must, sized } from './verdict';

const IDLE = 'overlay commands while nothing changes for 10 s';

function rig(recording: boolean, items: FeedItem[]) {
  const clock = { now: 1_000_000 };
  let commands = 0;
  const driver = new OverlayDriver({
    store: { available: true, settings: normaliseSettings({ mode: 'flash' }), excludedFromCapture: false, preview: null },
    recorder: () => ({ recording, recSecs: 120, bufferMode: true, runStartedAtMs: clock.now - 120_000, captureKind: 'monitor', exitReason: null, onCpu: true, audioNotices: recording ? ['Mic: gone'] : [] }),
    readsWindowPixels: () => false,
    feed: { items, latest: null } as never,
    uploadRemaining: () => (recording ? 900_000_000 : null),
    night: () => ({ title: 'Thursday prog', opened: false, openedAt: null, recorders: 4 }),
    previewWords: () => ({ segment: 'pull', firstMarker: 'death' }),
    render: async () => void (commands += 1),
    stop: async () => void (commands += 1),
    now: () => clock.now
  });
  return { driver, clock, commands: () => commands };
}

benchmark('overlay driver', [IDLE], async (verdict) => {
  // Idle: no recording, no presses, for 10 s of ticks.
  const idleFeed: FeedItem[] = [];
  const idle = rig(false, idleFeed);
  for (let t = 0; t < 40; t++) {
    idle.clock.now += 250;
    await idle.driver.tick();
  }
  const idleCommands = idle.commands();
  // The same driver must speak once something happens, or a quiet count proves nothing.
  idleFeed.push({ id: 1, at: idle.clock.now, kind: 'sent', action: 'lorvek.marker.death', label: 'Death', tone: 'var(--lv-mark-death)', atSecs: 1, late: false });
  idle.clock.now += 250;
  await idle.driver.tick();
  const woke = idle.commands() > idleCommands;

  // Composition against serialising the same frame, with full toast and alert lists.
  const items: FeedItem[] = [];
  for (let i = 1; i <= 50; i++) items.push({ id: i, at: 1_000_000 + i * 100, kind: 'sent', action: 'lorvek.marker.death', label: 'Death', tone: 'var(--lv-mark-death)', atSecs: i, late: false });
  const busy = rig(true, items);
  const runs = sized(20_000, 1_000);
  let frame: OverlayFrame | null = null;
  let t0 = performance.now();
  // One compose per tick, as the driver runs it: the upload samples stay a minute's worth.
  for (let i = 0; i < runs; i++) frame = busy.driver.compose(1_004_000 + i * 250);
  const composeMs = (performance.now() - t0) / runs;
  t0 = performance.now();
  let bytes = 0;
  for (let i = 0; i < runs; i++) bytes += JSON.stringify(frame).length;
  const stringifyMs = (performance.now() - t0) / runs;
  process.stdout.write(
    [
      `overlay commands while nothing changes for 10 s: ${idleCommands} (goal 0); after a press: ${idle.commands() - idleCommands}`,
      `compose one frame: ${(composeMs * 1000).toFixed(2)} µs; JSON.stringify of it: ${(stringifyMs * 1000).toFixed(2)} µs; ratio ${(composeMs / stringifyMs).toFixed(2)}`
    ].join('\n') + '\n'
  );
  must(woke, 'the driver sent nothing for a press after the idle time, so it was not running');
  must(bytes > 0, 'the driver composed no frame');
  verdict.goal(IDLE, idleCommands, 0, 'commands', '0', idleCommands === 0);
});
