/** Runs inside Chromium: the availability screen's whole derivation for 30 members in ten zones,
 * against formatting every member's every cell with `Intl.DateTimeFormat`, in the same run. */
import { derive_sheet } from '../src/lib/groups/availability/derive';
import type { SheetException } from '../src/lib/groups/availability/grid';
import type { SheetMember } from '../src/lib/groups/availability/types';

export interface AvailabilityBenchResult {
  members: number;
  cells: number;
  runs: number;
  deriveMs: number;
  formatMs: number;
  windows: number;
}

const ZONES = [
  'Europe/London',
  'Europe/Berlin',
  'America/New_York',
  'America/Los_Angeles',
  'Asia/Tokyo',
  'Asia/Kathmandu',
  'Australia/Sydney',
  'America/Sao_Paulo',
  'Asia/Kolkata',
  'Pacific/Auckland'
];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function week(seed: number): string {
  let text = '';
  let x = seed * 2654435761;
  for (let i = 0; i < 336; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    // Most members are free in the evening, their own evening: random answers elsewhere.
    const slot = i % 48;
    text += slot >= 38 && slot <= 45 && seed % 3 !== 0 ? 'f' : 'ufmb'[x % 4];
  }
  return text;
}

async function run(memberCount: number, runs: number): Promise<AvailabilityBenchResult> {
  // Three weeks before the October clock changes, so the viewer's and members' timelines hold breaks.
  const now = Date.parse('2026-10-20T18:00:00Z');
  const members: SheetMember[] = Array.from({ length: memberCount }, (_, i) => ({
    user_id: `u${i}`,
    username: `player${i}`,
    character_name: `Player ${i}`,
    role: i === 0 ? 'owner' : 'member',
    timezone: ZONES[i % ZONES.length],
    pattern: week(i + 1),
    pattern_updated_at: null
  }));
  const exceptions: SheetException[] = members.map((m, i) => ({
    id: `x${i}`,
    user_id: m.user_id,
    on_date: `2026-10-${String(21 + (i % 9)).padStart(2, '0')}`,
    start_slot: 36,
    end_slot: 52,
    state: 'busy'
  }));
  const derive = () => derive_sheet({ members, exceptions, viewerZone: 'Europe/London', now });
  const first = derive();
  const cells = first.grid.cells;
  // The naive way: each member's local weekday and time of each cell by formatting it in their zone.
  const formatters = new Map(ZONES.map((z) => [z, new Intl.DateTimeFormat('en-US', { timeZone: z, weekday: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })]));
  let sink = 0;
  const formatAll = () => {
    for (const m of members) {
      const f = formatters.get(m.timezone!)!;
      for (const c of cells) sink += f.formatToParts(c.utcMs).length;
    }
  };
  formatAll();
  const deriveMs: number[] = [];
  const formatMs: number[] = [];
  for (let r = 0; r < runs; r++) {
    let t = performance.now();
    derive();
    deriveMs.push(performance.now() - t);
    t = performance.now();
    formatAll();
    formatMs.push(performance.now() - t);
  }
  if (sink === 0) throw new Error('nothing formatted');
  return { members: memberCount, cells: cells.length, runs, deriveMs: median(deriveMs), formatMs: median(formatMs), windows: first.windows.length };
}

(globalThis as unknown as { __availabilityBench: typeof run }).__availabilityBench = run;
