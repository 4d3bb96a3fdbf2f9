// Every page is also reachable under the name of its built file ("/index.html",
// "/clone-browsers.html"), the way the window first opens it: such paths are the routes
// without the file name.
import type { Reroute } from '@sveltejs/kit';

export function pagePath(pathname: string): string | undefined {
  if (pathname === '/index.html') return '/';
  if (pathname.endsWith('/index.html')) return pathname.slice(0, -'/index.html'.length) || '/';
  if (pathname.endsWith('.html')) return pathname.slice(0, -'.html'.length) || '/';
  return undefined;
}

export const reroute: Reroute = ({ url }) => pagePath(url.pathname);
