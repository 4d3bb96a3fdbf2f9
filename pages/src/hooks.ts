// The path a route is matched with. Every page is also reachable under the name of its built
// file ("/index.html", "/clone-browsers.html"), the way the window first opens it, and under
// a first path segment naming a language of the message catalogue ("/en/clone-browsers",
// "/zh"), which is dropped: such paths are the routes without these parts.
import type { Reroute } from '@sveltejs/kit';

/** The languages of the message catalogue. */
export const LANGUAGES = ['zh', 'en'] as const;

const LANGUAGE_PREFIX = new RegExp(`^/(?:${LANGUAGES.join('|')})(?=/|$)`);

/** A built file's name as its route, or undefined for a path that names no built file. */
export function pagePath(pathname: string): string | undefined {
  if (pathname === '/index.html') return '/';
  if (pathname.endsWith('/index.html')) return pathname.slice(0, -'/index.html'.length) || '/';
  if (pathname.endsWith('.html')) return pathname.slice(0, -'.html'.length) || '/';
  return undefined;
}

/** The path to match for `pathname`, or undefined when it is matched as it is. */
export function routePath(pathname: string): string | undefined {
  const language = LANGUAGE_PREFIX.exec(pathname);
  const path = language ? pathname.slice(language[0].length) || '/' : pathname;
  return pagePath(path) ?? (language ? path : undefined);
}

export const reroute: Reroute = ({ url }) => routePath(url.pathname);
