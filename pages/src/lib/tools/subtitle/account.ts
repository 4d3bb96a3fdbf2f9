// The service client as the pages use it: over the web service's one account client,
// which carries the user's account token and forgets it when a changing call is refused.
import { authorizedApi } from '../../web/api';
import { createSubtitleClient, type SubtitleClient } from './client';

let client: SubtitleClient | null = null;

/** The one service client of the pages. */
export function subtitleClient(): SubtitleClient {
  client ??= createSubtitleClient(authorizedApi);
  return client;
}
