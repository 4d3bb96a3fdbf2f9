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

// The character code of each Base64 value.
const CODES = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));

/** The length of the standard Base64 text of `n` bytes. */
const base64Length = (n: number) => Math.ceil(n / 3) * 4;

/** Writes the standard Base64 characters of `bytes` into `out` from `at`; answers the end. */
function writeBase64(bytes: Uint8Array, out: Uint8Array, at: number): number {
  let i = 0;
  let o = at;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = CODES[n >>> 18];
    out[o++] = CODES[(n >>> 12) & 63];
    out[o++] = CODES[(n >>> 6) & 63];
    out[o++] = CODES[n & 63];
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    const n = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = CODES[n >>> 18];
    out[o++] = CODES[(n >>> 12) & 63];
    out[o++] = rest === 2 ? CODES[(n >>> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  return o;
}

// Every character written is ASCII, which UTF-8 maps to the same characters; its decoder has
// a fast path for ASCII that the single-byte decoders lack.
const asciiText = (bytes: Uint8Array) => new TextDecoder('utf-8').decode(bytes);

/** Standard Base64 with "=" padding. */
export function toBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(base64Length(bytes.length));
  writeBase64(bytes, out, 0);
  return asciiText(out);
}

/**
 * The envelope's text, {"st":…,"iv":…,"ct":…} without white space (the text JSON.stringify
 * gives for it), written into one buffer: the cipher text of a large table is hundreds of
 * megabytes, and each further copy of it would stay in memory until the write is done.
 */
function envelopeText(salt: Uint8Array, iv: Uint8Array, ct: Uint8Array): string {
  const parts: Array<string | Uint8Array> = ['{"st":"', salt, '","iv":"', iv, '","ct":"', ct, '"}'];
  let length = 0;
  for (const p of parts) length += typeof p === 'string' ? p.length : base64Length(p.length);
  const out = new Uint8Array(length);
  let o = 0;
  for (const p of parts) {
    if (typeof p !== 'string') o = writeBase64(p, out, o);
    else for (let i = 0; i < p.length; i++) out[o++] = p.charCodeAt(i);
  }
  return asciiText(out);
}

/**
 * Decodes standard Base64 strictly: a length that is a multiple of 4, only the 64 characters
 * of the alphabet, and "=" only as the padding of the last group (no white space).
 */
export function fromBase64(text: string, what = '内容'): Uint8Array {
  if (typeof text !== 'string') throw new EnvelopeError(`文件的${what}不是有效的Base64数据`);
  return decodeBase64(text, 0, text.length, what);
}

/** `fromBase64` of the characters of `text` from `from` up to `to`, without copying them out. */
function decodeBase64(text: string, from: number, to: number, what: string): Uint8Array {
  const bad = () => new EnvelopeError(`文件的${what}不是有效的Base64数据`);
  const length = to - from;
  if (length % 4 !== 0) throw bad();
  const pad = length === 0 ? 0 : text.charCodeAt(to - 1) !== PAD ? 0 : text.charCodeAt(to - 2) === PAD ? 2 : 1;
  const out = new Uint8Array((length / 4) * 3 - pad);
  const body = to - pad;
  let o = 0;
  let acc = 0;
  for (let i = from; i < body; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? VALUES[c] : -1;
    if (v < 0) throw bad();
    acc = (acc << 6) | v;
    if (((i - from) & 3) === 3) {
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
  return envelopeText(salt, iv, new Uint8Array(ct));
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
  const parts = canonicalEnvelope(envelope) ?? envelopeParts(envelope);
  const { salt, iv, ct } = parts;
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

interface EnvelopeParts {
  salt: Uint8Array;
  iv: Uint8Array;
  ct: Uint8Array;
}

/**
 * The values of an envelope exactly as the pages write it ({"st":"…","iv":"…","ct":"…"}
 * without white space), decoded straight from the text: parsing it as JSON first would copy
 * a cipher text of hundreds of megabytes. Answers null for any other text, which then goes
 * through the JSON parser.
 */
function canonicalEnvelope(text: string): EnvelopeParts | null {
  if (typeof text !== 'string' || !text.startsWith('{"st":"') || !text.endsWith('"}')) return null;
  const ivAt = text.indexOf('","iv":"', 7);
  const ctAt = ivAt < 0 ? -1 : text.indexOf('","ct":"', ivAt + 8);
  if (ctAt < 0) return null;
  try {
    return {
      salt: decodeBase64(text, 7, ivAt, '盐值'),
      iv: decodeBase64(text, ivAt + 8, ctAt, '随机数'),
      ct: decodeBase64(text, ctAt + 8, text.length - 2, '密文')
    };
  } catch {
    return null;
  }
}

/** The values of any JSON envelope; an `EnvelopeError` tells what is wrong. */
function envelopeParts(envelope: string): EnvelopeParts {
  let parsed: unknown;
  try {
    parsed = JSON.parse(envelope);
  } catch {
    throw new EnvelopeError('文件不是本软件加密保存的文件');
  }
  const e = parsed as { st?: unknown; iv?: unknown; ct?: unknown } | null;
  if (!e || typeof e !== 'object' || typeof e.st !== 'string' || typeof e.iv !== 'string' || typeof e.ct !== 'string')
    throw new EnvelopeError('文件不是本软件加密保存的文件');
  return { salt: fromBase64(e.st, '盐值'), iv: fromBase64(e.iv, '随机数'), ct: fromBase64(e.ct, '密文') };
}
