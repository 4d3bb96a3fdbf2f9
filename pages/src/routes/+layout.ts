// Every route is built ahead as a static page and rendered only in the web view.
export const prerender = true;
export const ssr = false;
export const trailingSlash = 'never';
