import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// Benchmarks run only through `npm run bench`, never with the tests. The SvelteKit plugin resolves
// `$lib` and compiles the stores' runes for benches that run interface code in Node.
export default defineConfig({
  plugins: [sveltekit()],
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['bench/**/*.run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000
  }
});
