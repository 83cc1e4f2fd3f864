import { defineConfig } from 'vitest/config';

// Benchmarks run only through `npm run bench`, never with the tests.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['bench/**/*.run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000
  }
});
