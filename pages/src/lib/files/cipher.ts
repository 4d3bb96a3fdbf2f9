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

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PAD = 61; // "="

// The value of each Base64 character by its code, -1 for every other character.
const VALUES = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

// Texts of tens of megabytes pass through these two functions (a task table of thousands of
// items), so both work in one linear pass over the characters: the web view's regular
// expression engine gives up on patterns over texts of that size and answers "no match".

// The two characters of each 12-bit value, as one little-endian 16-bit unit: a group of
// three bytes takes two look-ups and two stores instead of four of each.
const PAIRS = (() => {
  const t = new Uint16Array(4096);
  for (let i = 0; i < 4096; i++) t[i] = ALPHABET.charCodeAt(i >>> 6) | (ALPHABET.charCodeAt(i & 63) << 8);
  return t;
})();
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/** Standard Base64 with "=" padding. */
export function toBase64(bytes: Uint8Array): string {
  const groups = Math.floor(bytes.length / 3);
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let i = 0;
  if (LITTLE_ENDIAN) {
    const units = new Uint16Array(out.buffer, 0, groups * 2);
    for (let g = 0, u = 0; g < groups; g++, i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      units[u++] = PAIRS[n >>> 12];
      units[u++] = PAIRS[n & 4095];
    }
  } else {
    for (let o = 0; i + 2 < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[o++] = ALPHABET.charCodeAt(n >>> 18);
      out[o++] = ALPHABET.charCodeAt((n >>> 12) & 63);
      out[o++] = ALPHABET.charCodeAt((n >>> 6) & 63);
      out[o++] = ALPHABET.charCodeAt(n & 63);
    }
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    let o = groups * 4;
    const n = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = ALPHABET.charCodeAt(n >>> 18);
    out[o++] = ALPHABET.charCodeAt((n >>> 12) & 63);
    out[o++] = rest === 2 ? ALPHABET.charCodeAt((n >>> 6) & 63) : PAD;
    out[o++] = PAD;
  }
  // Every byte is ASCII, which UTF-8 maps to the same characters; its decoder has a fast
  // path for ASCII that the single-byte decoders lack.
  return new TextDecoder('utf-8').decode(out);
}

/**
 * Decodes standard Base64 strictly: a length that is a multiple of 4, only the 64 characters
 * of the alphabet, and "=" only as the padding of the last group (no white space).
 */
export function fromBase64(text: string, what = '内容'): Uint8Array {
  const bad = () => new EnvelopeError(`文件的${what}不是有效的Base64数据`);
  if (typeof text !== 'string' || text.length % 4 !== 0) throw bad();
  const pad = text.length === 0 ? 0 : text.charCodeAt(text.length - 1) !== PAD ? 0 : text.charCodeAt(text.length - 2) === PAD ? 2 : 1;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  const body = text.length - pad;
  let o = 0;
  let acc = 0;
  for (let i = 0; i < body; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? VALUES[c] : -1;
    if (v < 0) throw bad();
    acc = (acc << 6) | v;
    if ((i & 3) === 3) {
      out[o++] = acc >>> 16;
      out[o++] = (acc >>> 8) & 255;
      out[o++] = acc & 255;
      acc = 0;
    }
  }
  // The last group with its padding: "xx==" holds one byte, "xxx=" two.
  if (pad === 2) out[o++] = acc >>> 4;
  else if (pad === 1) {
    out[o++] = acc >>> 10;
    out[o++] = (acc >>> 2) & 255;
  }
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
  // The same text as JSON.stringify of {st, iv, ct} (Base64 needs no escapes), without a
  // second copy of a cipher text of hundreds of megabytes.
  return '{"st":"' + toBase64(salt) + '","iv":"' + toBase64(iv) + '","ct":"' + toBase64(new Uint8Array(ct)) + '"}';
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
    throw new EnvelopeError('文件不是本软件加密保存的文件');
  }
  const e = parsed as { st?: unknown; iv?: unknown; ct?: unknown } | null;
  if (!e || typeof e !== 'object' || typeof e.st !== 'string' || typeof e.iv !== 'string' || typeof e.ct !== 'string')
    throw new EnvelopeError('文件不是本软件加密保存的文件');
  const salt = fromBase64(e.st, '盐值');
  const iv = fromBase64(e.iv, '随机数');
  const ct = fromBase64(e.ct, '密文');
  if (salt.length === 0 || iv.length === 0 || ct.length < TAG_BYTES)
    throw new EnvelopeError('加密文件不完整');
  const key = await deriveKey(crypto, phrase, salt);
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: iv as BufferSource, tagLength: 128 }, key, ct as BufferSource);
  } catch {
    throw new EnvelopeError('文件已被修改或损坏，或不是本软件保存的文件，无法打开');
  }
  return new TextDecoder('utf-8', { fatal: false }).decode(plain);
}
