// Opening links and paths with the system's handlers.
import { invoke, isNative } from '../native';
import { supportChatUrl } from './settings';

/**
 * Opens a link in the system's browser (a new tab outside the application). An empty
 * link does nothing.
 */
export async function openLink(link: string): Promise<void> {
  if (!link) return;
  if (isNative()) {
    await invoke('plugin:shell|open', { path: link });
    return;
  }
  globalThis.open?.(link, '_blank', 'noopener');
}

/** Opens a path or address with the system's default handler (a folder opens in the file browser). */
export async function openPath(path: string): Promise<void> {
  if (!path) return;
  await invoke('plugin:shell|open', { path });
}

/** Opens the support chat. */
export function contactSupport(): Promise<void> {
  return openLink(supportChatUrl());
}
