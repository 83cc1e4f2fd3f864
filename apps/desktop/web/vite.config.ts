import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';
import SummaryReporter from './tests/harness/summary-reporter';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  build: { target: 'es2022', reportCompressedSize: false },
  test: {
    include: ['tests/unit/**/*.test.ts', 'src/**/*.test.ts'],
    environment: 'node',
    // Component tests opt in with a `// @vitest-environment jsdom` line.
    testTimeout: 10000,
    hookTimeout: 10000,
    reporters: ['default', new SummaryReporter('web unit')]
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
});
