// Mounting components in component tests (happy-dom): each mounted one is unmounted again
// by `unmountAll`, which a test file calls after each test.
import { flushSync, mount, unmount } from 'svelte';

const mounted: Array<Record<string, unknown>> = [];

/** Mounts a component into a fresh box in the document; answers the box. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function render(Component: any, props: Record<string, unknown> = {}): HTMLDivElement {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(Component, { target, props }));
  flushSync();
  return target;
}

export function unmountAll(): void {
  for (const app of mounted.splice(0)) unmount(app);
  document.body.innerHTML = '';
}
