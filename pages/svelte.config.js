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
    // The pages always lie at the root of their origin (app://localhost/, the development
    // server's root), so they refer to their files and routes from there. Relative references
    // would make the router's base depend on the folder depth of the shell that answered: a
    // path no file matches is answered with index.html, which would take its last folder for
    // the application's root ("/foo/clone-browsers" would show the clones page).
    paths: { relative: false },
  }
};

export default config;
