/**
 * Adds one plain closing line to a Vitest run, "<label>: N passed, N failed, N skipped", then one
 * "skipped: <label>: <file>: <test>" line for each skipped test (it.skip, skipIf, ctx.skip, todo, or
 * left out by an `only`), with the note given to ctx.skip in brackets, so the counts and the skipped
 * tests can be read by tools that do not know Vitest's own summary (scripts/test). Used by both Vitest
 * configs.
 */
import type { Reporter, TestModule } from 'vitest/node';

export default class SummaryReporter implements Reporter {
  constructor(private readonly label = 'vitest') {}

  onTestRunEnd(modules: ReadonlyArray<TestModule>, errors: ReadonlyArray<unknown>): void {
    let passed = 0;
    let failed = errors.length;
    const skipped: string[] = [];
    for (const m of modules) {
      // A file that failed on its own (it did not load, or a hook failed and left its tests out)
      // counts once as failed when none of its tests did.
      const tests = [...m.children.allTests()];
      if (m.state() === 'failed' && !tests.some((t) => t.result().state === 'failed')) failed++;
      for (const t of tests) {
        const r = t.result();
        if (r.state === 'passed') passed++;
        else if (r.state === 'failed') failed++;
        else {
          const note = r.state === 'skipped' && r.note ? ` (${r.note})` : '';
          skipped.push(`skipped: ${this.label}: ${m.relativeModuleId}: ${t.fullName}${note}`);
        }
      }
    }
    process.stdout.write(`${this.label}: ${passed} passed, ${failed} failed, ${skipped.length} skipped\n`);
    for (const line of skipped) process.stdout.write(`${line}\n`);
  }
}
