// Any path outside the route table: the error page with 404, shown by the pages
// themselves (a tool whose page is not part of this build is such a path too).
import { error } from '@sveltejs/kit';
import type { EntryGenerator, PageLoad } from './$types';

// One page is built ahead for the pattern; every other path is rendered in the web view.
export const entries: EntryGenerator = () => [{ rest: '404' }];

export const load: PageLoad = ({ url }) => {
  error(404, `页面不存在：${url.pathname}`);
};
