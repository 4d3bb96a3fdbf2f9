import type { Handle } from '@sveltejs/kit';

// Runs only while the pages are built ahead: every HTML shell gets the application's
// identifier as its title (the native build passes it in MORVANE_PAGE_TITLE).
const title = process.env.MORVANE_PAGE_TITLE || 'Morvane';
const escaped = title.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]!);

export const handle: Handle = ({ event, resolve }) =>
	resolve(event, { transformPageChunk: ({ html }) => html.replace('%morvane.title%', escaped) });
