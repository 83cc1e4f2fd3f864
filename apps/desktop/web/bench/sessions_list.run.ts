/** `npm run bench`: GET groups/{id}/sessions for 300 nights × 30 pulls × 8 POVs in Chromium, against
 * the scans of every pull and POV once per night that the route's lookup maps replace. */
import { afterAll } from 'vitest';
import { open_bench_page, type BenchPage } from './in_chromium';
import type { SessionsListResult } from './sessions_list_page';
import { benchmark, must, sized } from './verdict';

const GOAL_MS = 50;
const SHAPE = sized<readonly [number, number, number]>([300, 30, 8], [30, 30, 8]);
const GOAL = 'group sessions list, 300 nights x 30 pulls x 8 POVs';

let opened: BenchPage | undefined;

afterAll(async () => {
  await opened?.close();
});

benchmark('group sessions list', [GOAL], async (verdict) => {
  opened = await open_bench_page(new URL('./sessions_list_page.ts', import.meta.url), '__sessionsListBench');
  const r = (await opened.page.evaluate(
    ([n, p, v]) =>
      (globalThis as unknown as { __sessionsListBench: (n: number, p: number, v: number) => Promise<unknown> }).__sessionsListBench(n, p, v),
    SHAPE
  )) as SessionsListResult;
  const f = (ms: number) => ms.toFixed(2);
  const lines = [
    `GET groups/{id}/sessions in Chromium: ${r.sessions} nights, ${r.pulls} pulls, ${r.povs} POVs, ${(r.bytes / 1e6).toFixed(1)} MB (medians of ${r.runs}, ms)`,
    `  route over the parsed database: ${f(r.routeMs)}; goal ≤ ${GOAL_MS}`,
    `  baseline, per-night scans of every pull and POV: ${f(r.scanMs)}; ratio route / scans ${(r.routeMs / r.scanMs).toFixed(2)}`,
    `  whole request from IndexedDB: ${f(r.requestMs)}; bare get + parse ${f(r.getParseMs)}; ratio ${(r.requestMs / r.getParseMs).toFixed(2)}`,
    `  sync states: ${Object.entries(r.states).map(([k, n]) => `${k} ${n}`).join(', ')}`
  ];
  process.stdout.write(lines.join('\n') + '\n');
  must(r.sessions === SHAPE[0], `the route listed ${r.sessions} of ${SHAPE[0]} nights`);
  const stated = Object.values(r.states).reduce((a, b) => a + b, 0);
  must(stated === SHAPE[0], `${stated} of ${SHAPE[0]} nights have a sync state`);
  verdict.goal(GOAL, r.routeMs, r.scanMs, 'ms', `<= ${GOAL_MS} ms`, r.routeMs <= GOAL_MS);
});
