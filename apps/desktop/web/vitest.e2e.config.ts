import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import SummaryReporter from './tests/harness/summary-reporter';

// Each file serves the app and runs a browser of its own on ports of its own, so a few files run at
// once: a third of the cores, one on a small machine, three at most.
const FILES_AT_ONCE = Math.max(1, Math.min(3, Math.floor(availableParallelism() / 3)));

// Browser tests against the built app; run after `npm run build`.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: FILES_AT_ONCE > 1,
    maxWorkers: FILES_AT_ONCE,
    // Fails a test whose pages raised an uncaught error or an unhandled rejection.
    setupFiles: ['tests/harness/page-errors.setup.ts'],
    reporters: ['default', new SummaryReporter('web e2e')]
  }
});
