// The file cipher of task tables and media notations.
//
// A file's whole content is the envelope {"st":…,"iv":…,"ct":…}: a 16-byte salt, a 12-byte
// nonce and the AES-256-GCM output (cipher text followed by the 16-byte tag), each in
// standard Base64. The key is derived anew for every call with PBKDF2 (HMAC-SHA-256, 150000
// iterations) from the configured pass phrase and the envelope's salt, so a file opens only
// with the same pass phrase and fails to open when any byte of it was altered.
import { cipherPassPhrase } from '../web/settings';

export const PBKDF2_ITERATIONS = 150000;
const SALT_BYTES = 16;
const NONCE_BYTES = 12;
const TAG_BYTES = 16;

/** Raised for a text that is not an envelope, a bad Base64 value or a failed authentication. */
export class EnvelopeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'EnvelopeError';
  }
}

/** What the cipher needs of WebCrypto (the web view's `crypto`; tests may pass their own). */
export type CipherCrypto = Pick<Crypto, 'getRandomValues' | 'subtle'>;

function defaultCrypto(): CipherCrypto {
  const c = globalThis.crypto;
  if (!c?.subtle) throw new Error('WebCrypto is not available in this page');
  return c;
}

function passPhraseOr(given: string | undefined): string {
  const phrase = given ?? cipherPassPhrase();
  if (!phrase) throw new Error('no cipher pass phrase is configured');
  return phrase;
}

const CHUNK = 0x8000;

/** Standard Base64 with "=" padding. */
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += CHUNK)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK) as unknown as number[]);
  return btoa(binary);
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Decodes standard Base64 strictly (padding required, no white space). */
export function fromBase64(text: string, what = 'value'): Uint8Array {
  if (typeof text !== 'string' || !BASE64.test(text)) throw new EnvelopeError(`the envelope's ${what} is not Base64`);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

async function deriveKey(crypto: CipherCrypto, passPhrase: string, salt: Uint8Array): Promise<CryptoKey> {
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(passPhrase), 'PBKDF2', false, [
    'deriveKey'
  ]);
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', salt: salt as BufferSource, iterations: PBKDF2_ITERATIONS, hash: 'SHA-256' },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt']
  );
}

/**
 * Enciphers a text into an envelope; a fresh salt and nonce are drawn for every call, so the
 * same text gives a different envelope each time.
 */
export async function encipherText(
  text: string,
  passPhrase?: string,
  crypto: CipherCrypto = defaultCrypto()
): Promise<string> {
  const phrase = passPhraseOr(passPhrase);
  const salt = crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  const iv = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const key = await deriveKey(crypto, phrase, salt);
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, new TextEncoder().encode(text));
  return JSON.stringify({ st: toBase64(salt), iv: toBase64(iv), ct: toBase64(new Uint8Array(ct)) });
}

/**
 * Opens an envelope and answers the plain text (malformed UTF-8 becomes U+FFFD). Rejects
 * with an `EnvelopeError` when the text is no envelope, a value is no Base64, or the
 * authentication fails (another pass phrase, altered bytes).
 */
export async function decipherText(
  envelope: string,
  passPhrase?: string,
  crypto: CipherCrypto = defaultCrypto()
): Promise<string> {
  const phrase = passPhraseOr(passPhrase);
  let parsed: unknown;
  try {
    parsed = JSON.parse(envelope);
  } catch {
    throw new EnvelopeError('the file is not an enciphered file');
  }
  const e = parsed as { st?: unknown; iv?: unknown; ct?: unknown } | null;
  if (!e || typeof e !== 'object' || typeof e.st !== 'string' || typeof e.iv !== 'string' || typeof e.ct !== 'string')
    throw new EnvelopeError('the file is not an enciphered file');
  const salt = fromBase64(e.st, 'salt');
  const iv = fromBase64(e.iv, 'nonce');
  const ct = fromBase64(e.ct, 'cipher text');
  if (salt.length === 0 || iv.length === 0 || ct.length < TAG_BYTES)
    throw new EnvelopeError('the enciphered file is incomplete');
  const key = await deriveKey(crypto, phrase, salt);
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 }, key, ct as BufferSource);
  } catch {
    throw new EnvelopeError('the file cannot be opened: it was altered or written with another pass phrase');
  }
  return new TextDecoder('utf-8', { fatal: false }).decode(plain);
}
