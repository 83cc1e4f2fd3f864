import { defineConfig } from 'vitest/config';
import SummaryReporter from './tests/harness/summary-reporter';

// Browser tests against the built app; run after `npm run build`.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // Fails a test whose pages raised an uncaught error or an unhandled rejection.
    setupFiles: ['tests/harness/page-errors.setup.ts'],
    reporters: ['default', new SummaryReporter('web e2e')]
  }
});
