// The tests that run generated DaVinci Resolve scripts under Lua (lua5.4): a separate run
// (`npm run test:lua`, its own CTest test) with the pages' usual Vitest settings.
import { defineConfig } from 'vitest/config';
import pages from './vite.config.ts';

export default defineConfig((env) => {
  const base = pages(env);
  return { ...base, test: { ...base.test, include: ['src/**/*.lua-test.ts'] } };
});
