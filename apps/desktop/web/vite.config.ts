import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig, loadEnv } from 'vite';
import SummaryReporter from './tests/harness/summary-reporter';
import { serviceAddressProblem } from './src/lib/desktop/sign-in/service-address';

const DEFAULT_SERVICE_URL = 'http://localhost:3000';

export default defineConfig(({ command, mode }) => {
  // A release build refuses a service address that would send passwords and tokens in the clear.
  if (command === 'build' && !process.env.VITEST) {
    const address = loadEnv(mode, process.cwd(), 'VITE_').VITE_LORVEK_SERVICE_URL || DEFAULT_SERVICE_URL;
    const problem = serviceAddressProblem(address, mode === 'production');
    if (problem) throw new Error(problem);
  }
  return {
    plugins: [tailwindcss(), sveltekit()],
    build: { target: 'es2022', reportCompressedSize: false },
    // Workers have no document: the Markdown reader's entity table takes its worker form there.
    worker: {
      plugins: () => [
        {
          name: 'lorvek-worker-entities',
          enforce: 'pre' as const,
          resolveId: (id: string) =>
            id === 'decode-named-character-reference'
              ? fileURLToPath(new URL('./node_modules/decode-named-character-reference/index.js', import.meta.url))
              : null
        }
      ]
    },
    test: {
      // Each unit test sits beside the module it tests: the page's own, the test harness's and the benches'.
      include: ['src/**/*.test.ts', 'tests/harness/**/*.test.ts', 'bench/**/*.test.ts'],
      environment: 'node',
      // Component tests opt in with a `// @vitest-environment jsdom` line.
      setupFiles: ['tests/harness/dialog-polyfill.ts'],
      // Bounds for a hang, not speed targets: room for a machine several times slower than ours.
      testTimeout: 60000,
      hookTimeout: 60000,
      reporters: ['default', new SummaryReporter('web unit')]
    },
    resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
  };
});
