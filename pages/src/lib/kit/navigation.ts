// The way back to the home page, and to another page of the pages in place of this one.
import { goto } from '$app/navigation';
import { resolve } from '$app/paths';

/** Navigates to "/" replacing the current history entry; settles when the home page shows. */
export function goHome(): Promise<void> {
  return goto(resolve('/'), { replaceState: true });
}

/**
 * Navigates to a route of the pages ("/compose/strict/table"), replacing the current history
 * entry; settles when the page shows. The route is a fixed path without parameters.
 */
export function replaceRoute(route: string): Promise<void> {
  return goto(resolve(route as '/'), { replaceState: true });
}
