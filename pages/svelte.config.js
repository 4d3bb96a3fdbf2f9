import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The build output folder may be moved out of the source tree (the native build puts
// it into its own build folder) through MORVANE_PAGES_OUT.
const out = process.env.MORVANE_PAGES_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: undefined, strict: true }),
    paths: { relative: true },
  }
};

export default config;
