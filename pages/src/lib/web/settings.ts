// Addresses of the maker's web service and the links the pages open. They are settings:
// the native side may hand them in at start-up (bridge properties of the same names);
// otherwise a build-time variable (VITE_MORVANE_*) names them; otherwise they follow from
// the application's configuration (configuration/settings.json).
import configuration from '../../../../configuration/settings.json';
import { bridgeProperty } from '../native';

type Config = Record<string, unknown>;
const config = configuration as Config;

const env = (import.meta.env ?? {}) as Record<string, string | undefined>;

function textOf(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

function trimSlash(url: string): string {
  return url.replace(/\/+$/, '');
}

// The first non-empty of: bridge property, build variable, configuration key.
function setting(bridgeName: string, envName: string, configKey: string): string {
  return textOf(bridgeProperty(bridgeName)) || textOf(env[envName]) || textOf(config[configKey]);
}

function hostBase(host: string): string {
  if (!host) return '';
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(host) ? host : 'https://' + host;
}

/** The main address of the maker's web service, without a trailing "/". */
export function webServiceBase(): string {
  return trimSlash(
    textOf(bridgeProperty('webServiceBase')) ||
      textOf(env.VITE_MORVANE_WEB_SERVICE) ||
      hostBase(textOf(config.webServiceHost))
  );
}

/** The preview web service's address (used by "Nightly" builds), without a trailing "/". */
export function previewWebServiceBase(): string {
  return trimSlash(
    textOf(bridgeProperty('previewWebServiceBase')) ||
      textOf(env.VITE_MORVANE_PREVIEW_WEB_SERVICE) ||
      hostBase(textOf(config.previewWebServiceHost))
  );
}

/** The support chat; by default the web service's support page. */
export function supportChatUrl(): string {
  return setting('supportChatUrl', 'VITE_MORVANE_SUPPORT_URL', 'supportChatUrl') || webServiceBase() + '/support';
}

/** The video tutorial on installing the graphics driver. */
export function driverTutorialUrl(): string {
  return (
    setting('driverTutorialUrl', 'VITE_MORVANE_DRIVER_TUTORIAL_URL', 'driverTutorialUrl') ||
    webServiceBase() + '/tutorials/graphics-driver'
  );
}

/**
 * The pass phrase from which the task-table and media-notation files' key is derived. The
 * configured value is a development one; a release build carries the real one.
 */
export function cipherPassPhrase(): string {
  return setting('cipherPassPhrase', 'VITE_MORVANE_CIPHER_PASS_PHRASE', 'cipherPassPhrase');
}

/** The user's account token for the web service's account calls; empty when there is none. */
export function configuredAccountToken(): string {
  return setting('accountToken', 'VITE_MORVANE_ACCOUNT_TOKEN', 'accountToken');
}

/** The system app store's page of the HEVC video extension (the cannot-preview notice's link). */
export function hevcExtensionUrl(): string {
  return setting('hevcExtensionUrl', 'VITE_MORVANE_HEVC_EXTENSION_URL', 'hevcExtensionUrl');
}
