// The way back to the home page.
import { goto } from '$app/navigation';
import { resolve } from '$app/paths';

/** Navigates to "/" replacing the current history entry; settles when the home page shows. */
export function goHome(): Promise<void> {
  return goto(resolve('/'), { replaceState: true });
}
