import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

export default defineConfig(({ mode }) => ({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  // The compile step of the pages dominates the build by design; no timing report.
  build: { rolldownOptions: { checks: { pluginTimings: false } } },
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // A guard against a hung test, not a speed target: the suite runs beside the
    // media tests, and key derivation or large files take a while on a busy machine.
    testTimeout: 30000
  }
}));
