/** `npm run bench`: the library's filter over 10,000 attempts against a plain Array.filter with the
 * same condition written by hand, as a ratio of medians in one run. Goal: at most 3×. */
import { seed_database } from '../src/lib/local-mode/database';
import { library_pull_items, pull_filter, read_library_filters } from '../src/lib/local-mode/library';
import { benchmark, must, sized } from './verdict';

const GOAL_RATIO = 3;
const ATTEMPTS = sized(10_000, 1_000);
const RUNS = sized(201, 11);
const GOAL = 'library filter over 10,000 attempts (worst of 3 filters)';

function attempts() {
  const db = seed_database(Date.parse('2026-03-14T19:30:00.000Z'));
  const sid = db.sessions[0].id;
  for (let i = 0; i < ATTEMPTS; i++) {
    const at = new Date(Date.parse('2026-01-01T19:00:00.000Z') + i * 60_000).toISOString();
    db.pulls.push({ id: `pull-${i}`, session_id: sid, title: `Pull ${i}`, status: i % 7 === 0 ? 'clear' : 'wipe', duration_ms: 30_000, encounter_key: i % 2 ? 'm5s' : 'm6s', started_at: at, created_at: at });
  }
  return library_pull_items(db);
}

function median_ms(fn: () => unknown): { ms: number; kept: number } {
  const times: number[] = [];
  let kept = 0;
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    kept = (fn() as unknown[]).length;
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { ms: times[RUNS >> 1], kept };
}

const CASES: [string, string, (p: Record<string, unknown>) => boolean][] = [
  ['successes', 'outcome=success', (p) => p.succeeded === true],
  ['encounter and status', 'encounter_key=m5s&status=wipe', (p) => p.encounter_key === 'm5s' && p.status === 'wipe'],
  ['all', '', () => true]
];

benchmark('library filter over 10,000 attempts', [GOAL], (verdict) => {
  const items = attempts();
  const lines = [`library filter over ${items.length} attempts (medians of ${RUNS}, ms)`];
  let worst = { ratio: -1, ours: 0, base: 0 };
  for (const [name, query, plain] of CASES) {
    const check = pull_filter(read_library_filters(new URLSearchParams(query)), false);
    // Warm both paths before timing either.
    for (let i = 0; i < 20; i++) {
      items.filter(check);
      items.filter(plain);
    }
    const ours = median_ms(() => items.filter(check));
    const base = median_ms(() => items.filter(plain));
    must(ours.kept === base.kept, `"${name}" kept ${ours.kept} attempts where the plain filter kept ${base.kept}`);
    must(ours.kept > 0, `"${name}" kept no attempt`);
    const ratio = ours.ms / Math.max(base.ms, 1e-6);
    if (ratio > worst.ratio) worst = { ratio, ours: ours.ms, base: base.ms };
    lines.push(`  ${name}: filter ${ours.ms.toFixed(3)}, plain Array.filter ${base.ms.toFixed(3)}, ratio ${ratio.toFixed(2)} (kept ${ours.kept})`);
  }
  lines.push(`  worst ratio ${worst.ratio.toFixed(2)}; goal ≤ ${GOAL_RATIO}`);
  process.stdout.write(lines.join('\n') + '\n');
  verdict.goal(GOAL, worst.ours, worst.base, 'ms', `ratio <= ${GOAL_RATIO}`, worst.ratio <= GOAL_RATIO);
});
