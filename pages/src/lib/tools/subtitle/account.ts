// The service client as the pages use it: over the web service's account client, with
// the account token from the application's settings.
import { writable } from 'svelte/store';
import { apiUrl, createAccountApi } from '../../web/api';
import { configuredAccountToken } from '../../web/settings';
import { createSubtitleClient, type AccountPort, type SubtitleClient } from './client';

let port: AccountPort | null = null;
let client: SubtitleClient | null = null;

/**
 * The account client for subtitle removal: bearer token from the settings (read at the
 * first call), JSON bodies, no retries; a 401 to a changing call forgets the token for
 * the rest of the run.
 */
export function subtitleAccountApi(): AccountPort {
  port ??= createAccountApi((input, init) => fetch(input, init), writable(configuredAccountToken()), apiUrl);
  return port;
}

/** The one service client of the pages. */
export function subtitleClient(): SubtitleClient {
  client ??= createSubtitleClient(subtitleAccountApi());
  return client;
}
