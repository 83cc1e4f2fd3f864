import { defineConfig } from 'vitest/config';

// Benchmarks run only through `npm run bench`, never with the tests.
export default defineConfig({
  // Benchmarks of plain modules import them by the app's own alias.
  resolve: { alias: { $lib: new URL('../src/lib', import.meta.url).pathname } },
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['bench/**/*.run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000
  }
});
