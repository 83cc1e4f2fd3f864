/** One measurement in a fresh Node process (so its peak resident size is its own):
 *   node act_log_child.js text|parse|speed <megabytes>
 * prints one JSON line. */
import { resourceUsage } from 'node:process';
import { parse_act_log } from '$lib/review/act-import/parse';

const BOSS = ['40010001', '40010002', '40010003'];
const PLAYERS = Array.from({ length: 8 }, (_, i) => (0x10200000 + i).toString(16).toUpperCase());
const HASH = '8e1d7c2a55f0b3e9';

/** A raid night as ACT writes it: pulls of about 5 minutes with 2-minute breaks, mostly player
 * actions and status lines, the bosses' casts and abilities among them. */
export function synthetic_log(bytes: number): string {
  const parts: string[] = [];
  let size = 0;
  let t = Date.UTC(2026, 11, 15, 19, 0, 0);
  let n = 0;
  const stamp = (ms: number) => {
    const local = new Date(ms + 2 * 3_600_000).toISOString();
    return `${local.slice(0, 23)}0000+02:00`;
  };
  const push = (line: string) => {
    parts.push(line);
    size += line.length + 2;
  };
  push(`01|${stamp(t)}|4A7|Midnight Arena|${HASH}`);
  for (const p of PLAYERS) push(`261|${stamp(t)}|Add|${p}|Name|Player ${p}|Job|24|Level|100|WorldID|73|Type|1|${HASH}`);
  while (size < bytes) {
    push(`268|${stamp(t)}|${PLAYERS[0]}|73|10|00|Player One|${HASH}`);
    t += 10_000;
    push(`260|${stamp(t)}|1|0|1|0|${HASH}`);
    const end = t + 300_000;
    while (t < end && size < bytes) {
      t += 37;
      n++;
      const p = PLAYERS[n % 8];
      const b = BOSS[n % 3];
      const kind = n % 40;
      if (kind === 0) push(`20|${stamp(t)}|${b}|Boss ${n % 3}|8F${n % 50}|Cast ${n % 50}|${p}|Player|2.70|${HASH}`);
      else if (kind === 1) push(`21|${stamp(t)}|${b}|Boss ${n % 3}|8F${n % 50}|Cast ${n % 50}|${p}|Player|750003|2A00|0|0|0|0|0|0|0|0|0|0|0|0|0|0|100|100|0|0|0|0|${HASH}`);
      else if (kind < 22) push(`21|${stamp(t)}|${p}|Player|1D${n % 90}|Skill ${n % 90}|${b}|Boss|750003|2A00|0|0|0|0|0|0|0|0|0|0|0|0|0|0|100|100|0|0|0|0|${HASH}`);
      else if (kind < 30) push(`26|${stamp(t)}|${n % 99}|Buff|15.00|${p}|Player|${PLAYERS[(n + 1) % 8]}|Player|00|100|100|${HASH}`);
      else if (kind < 36) push(`37|${stamp(t)}|${p}|Player|00000000|100|100|10000|10000|0|0|0|0|0|0|${HASH}`);
      else if (kind < 39) push(`24|${stamp(t)}|${p}|Player|DoT|0|200|100|100|10000|10000|${HASH}`);
      else push(`00|${stamp(t)}|0039||chat line ${n}|${HASH}`);
    }
    push(`33|${stamp(t)}|80037569|40000005|00|00|${HASH}`);
    push(`260|${stamp(t + 1000)}|0|0|1|0|${HASH}`);
    t += 120_000;
  }
  return parts.join('\r\n') + '\r\n';
}

/** The baseline: split into lines, split each into fields, switch on the type. The same records for
 * the lines that matter, without the encounter rules. */
export function naive_parse(text: string): { records: unknown[]; lines: number } {
  const records: unknown[] = [];
  const lines = text.split('\n');
  let last = 0;
  for (const raw of lines) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line === '') continue;
    const f = line.split('|');
    const t = Date.parse(f[1]);
    if (Number.isNaN(t)) continue;
    last = t;
    const enemy = (id: string | undefined) => {
      const v = parseInt(id ?? '', 16);
      return v >= 0x40000000 && v < 0x50000000;
    };
    switch (f[0]) {
      case '20':
      case '21':
      case '22':
        if (enemy(f[2])) records.push({ timestamp: new Date(t).toISOString(), kind: f[0], source_id: f[2], source_name: f[3], ability_id: f[4], ability_name: f[5], target_id: f[6], target_name: f[7] });
        break;
      case '26':
        if (enemy(f[5])) records.push({ timestamp: new Date(t).toISOString(), kind: 'status', status: f[3], source_id: f[5], target_id: f[7] });
        break;
      case '00':
        if (f[4]?.trim() === 'Engage!') records.push({ timestamp: new Date(t).toISOString(), kind: 'engage' });
        break;
      case '33':
      case '260':
      case '268':
      case '01':
        records.push({ timestamp: new Date(t).toISOString(), kind: f[0], a: f[2], b: f[3] });
        break;
      default:
        break;
    }
  }
  return { records, lines: last > 0 ? lines.length : 0 };
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const [mode, mb] = process.argv.slice(2);
const bytes = Number(mb) * 1_000_000;
const text = synthetic_log(bytes);
let out: Record<string, unknown> = { mode, chars: text.length };
if (mode === 'parse') {
  const r = parse_act_log(text);
  out = { ...out, fights: r.fights.length, markers: r.markers.length, sync_points: r.sync_points.length };
} else if (mode === 'naive') {
  out = { ...out, records: naive_parse(text).records.length };
} else if (mode === 'speed') {
  const ours: number[] = [];
  const naive: number[] = [];
  let fights = 0;
  // Each timing starts from a collected heap, so neither parser pays for the other's garbage.
  const collect = (globalThis as { gc?: () => void }).gc ?? (() => {});
  for (let i = 0; i < 3; i++) {
    collect();
    let s = performance.now();
    fights = parse_act_log(text).fights.length;
    ours.push(performance.now() - s);
    collect();
    s = performance.now();
    naive_parse(text);
    naive.push(performance.now() - s);
  }
  out = { ...out, fights, ours_ms: median(ours), naive_ms: median(naive) };
}
out.max_rss_bytes = resourceUsage().maxRSS * 1024;
process.stdout.write(JSON.stringify(out) + '\n');
