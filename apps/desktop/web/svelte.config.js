import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // One page served from the program's asset table; every path falls back to index.html.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', precompress: false, strict: true }),
    // The assets are embedded in the program, so a new version never appears under a running page.
    version: { pollInterval: 0 },
    paths: { relative: false },
    alias: { $shared: 'src/lib/shared' }
  }
};

export default config;
