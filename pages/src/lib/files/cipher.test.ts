import { createCipheriv, createDecipheriv, pbkdf2Sync, randomBytes } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { decipherText, encipherText, EnvelopeError, fromBase64, PBKDF2_ITERATIONS, toBase64 } from './cipher';

const PHRASE = '测试口令abc-123-XYZ!!'; // 4 Chinese + 13 ASCII characters, like the real one
const TEXT = '{"tool":"compose-chapter-dub","name":"章节一 «引子»","emoji":"🎬"}';

function parse(envelope: string) {
  return JSON.parse(envelope) as { st: string; iv: string; ct: string };
}

describe('file cipher', () => {
  it('round-trips Chinese text byte for byte, with a fresh salt and nonce per write', async () => {
    const a = await encipherText(TEXT, PHRASE);
    const b = await encipherText(TEXT, PHRASE);
    expect(a).not.toBe(b);
    expect(parse(a).st).not.toBe(parse(b).st);
    expect(parse(a).iv).not.toBe(parse(b).iv);
    expect(await decipherText(a, PHRASE)).toBe(TEXT);
    expect(await decipherText(b, PHRASE)).toBe(TEXT);
  });

  it('writes the envelope {st, iv, ct} without white space: 16-byte salt, 12-byte nonce, text + 16-byte tag', async () => {
    const env = await encipherText(TEXT, PHRASE);
    expect(Object.keys(parse(env))).toEqual(['st', 'iv', 'ct']);
    expect(env).not.toMatch(/\s/);
    // Byte for byte the text JSON.stringify gives for the same three values.
    expect(env).toBe(JSON.stringify(parse(env)));
    const { st, iv, ct } = parse(env);
    expect(fromBase64(st)).toHaveLength(16);
    expect(fromBase64(iv)).toHaveLength(12);
    expect(fromBase64(ct)).toHaveLength(Buffer.byteLength(TEXT, 'utf8') + 16);
  });

  it('is standard PBKDF2-HMAC-SHA-256 + AES-256-GCM: another implementation reads and writes the same files', async () => {
    const { st, iv, ct } = parse(await encipherText(TEXT, PHRASE));
    const key = pbkdf2Sync(Buffer.from(PHRASE, 'utf8'), Buffer.from(st, 'base64'), PBKDF2_ITERATIONS, 32, 'sha256');
    const body = Buffer.from(ct, 'base64');
    const d = createDecipheriv('aes-256-gcm', key, Buffer.from(iv, 'base64'));
    d.setAuthTag(body.subarray(body.length - 16));
    expect(Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]).toString('utf8')).toBe(TEXT);

    const salt = randomBytes(16);
    const nonce = randomBytes(12);
    const k2 = pbkdf2Sync(Buffer.from(PHRASE, 'utf8'), salt, PBKDF2_ITERATIONS, 32, 'sha256');
    const c = createCipheriv('aes-256-gcm', k2, nonce);
    const out = Buffer.concat([c.update(TEXT, 'utf8'), c.final(), c.getAuthTag()]);
    const foreign = JSON.stringify({ st: salt.toString('base64'), iv: nonce.toString('base64'), ct: out.toString('base64') });
    expect(await decipherText(foreign, PHRASE)).toBe(TEXT);
  });

  it('refuses altered files, files of another pass phrase and texts that are no envelope', async () => {
    const env = await encipherText(TEXT, PHRASE);
    const other = await encipherText(TEXT, PHRASE);
    const { st, iv, ct } = parse(env);
    const bytes = fromBase64(ct);
    bytes[3] ^= 0x01;
    const cases: Array<[string, string, string]> = [
      ['one byte of ct changed', JSON.stringify({ st, iv, ct: toBase64(bytes) }), PHRASE],
      ["st of another file", JSON.stringify({ st: parse(other).st, iv, ct }), PHRASE],
      ['another pass phrase', env, PHRASE + 'x'],
      ['no JSON', 'plain text', PHRASE],
      ['a key missing', JSON.stringify({ st, iv }), PHRASE],
      ['ct no Base64', JSON.stringify({ st, iv, ct: ct.slice(0, -2) + '*=' }), PHRASE],
      ['ct without padding', JSON.stringify({ st, iv, ct: ct.replace(/=+$/, '') + (ct.endsWith('=') ? '' : 'A') }), PHRASE],
      ['ct shorter than a tag', JSON.stringify({ st, iv, ct: toBase64(new Uint8Array(8)) }), PHRASE],
      ['a bare list', '[]', PHRASE]
    ];
    for (const [what, text, phrase] of cases) {
      await expect(decipherText(text, phrase), what).rejects.toBeInstanceOf(EnvelopeError);
    }
  });

  it('opens every JSON form of an envelope, not only the one it writes', async () => {
    const env = await encipherText(TEXT, PHRASE);
    const { st, iv, ct } = parse(env);
    const cases: Array<[string, string]> = [
      ['as written', env],
      ['with white space', JSON.stringify({ st, iv, ct }, null, 2)],
      ['keys in another order', JSON.stringify({ ct, st, iv })],
      ['"/" escaped', env.replaceAll('/', '\\/')],
      ['a character escaped', `{"st":"\\u00${st.charCodeAt(0).toString(16)}${st.slice(1)}","iv":"${iv}","ct":"${ct}"}`],
      ['a further key', env.slice(0, -1) + ',"x":1}']
    ];
    for (const [what, text] of cases) expect(await decipherText(text, PHRASE), what).toBe(TEXT);
  });

  it('turns malformed UTF-8 into U+FFFD instead of failing', async () => {
    const salt = randomBytes(16);
    const nonce = randomBytes(12);
    const key = pbkdf2Sync(Buffer.from(PHRASE, 'utf8'), salt, PBKDF2_ITERATIONS, 32, 'sha256');
    const c = createCipheriv('aes-256-gcm', key, nonce);
    const out = Buffer.concat([c.update(Buffer.from([0x61, 0xff, 0x62])), c.final(), c.getAuthTag()]);
    const env = JSON.stringify({ st: salt.toString('base64'), iv: nonce.toString('base64'), ct: out.toString('base64') });
    expect(await decipherText(env, PHRASE)).toBe('a\uFFFDb');
  });

  it('uses the configured pass phrase when none is given', async () => {
    const env = await encipherText(TEXT);
    expect(await decipherText(env)).toBe(TEXT);
    await expect(decipherText(env, PHRASE)).rejects.toBeInstanceOf(EnvelopeError);
  });
});

describe('Base64', () => {
  it('encodes and decodes like a standard implementation, every padding length', () => {
    const bytes = randomBytes(4099);
    for (const n of [0, 1, 2, 3, 4, 5, 6, 7, 64, 4097, 4098, 4099]) {
      const part = new Uint8Array(bytes.subarray(0, n));
      const standard = Buffer.from(part).toString('base64');
      expect(toBase64(part), `${n} bytes`).toBe(standard);
      expect(Buffer.from(fromBase64(standard)).equals(Buffer.from(part)), `${n} bytes`).toBe(true);
    }
    expect(toBase64(new Uint8Array([0xfb, 0xff, 0xbf]))).toBe('+/+/');
    // Every 12-bit half of a group, at an offset that is no multiple of the view's unit.
    const all = new Uint8Array(3 * 4096 + 1);
    for (let v = 0; v < 4096; v++) (all[1 + 3 * v] = v >> 4), (all[2 + 3 * v] = ((v & 15) << 4) | (v >> 8)), (all[3 + 3 * v] = v & 255);
    const view = all.subarray(1);
    expect(toBase64(view)).toBe(Buffer.from(view).toString('base64'));
  });

  it('refuses what is not strict standard Base64', () => {
    const cases: Array<[string, string]> = [
      ['a length not a multiple of 4', 'QUJD' + 'QQ'],
      ['white space', 'QUJD QUJD'],
      ['a line break', 'QUJD\nQUJD'],
      ['URL-safe letters', 'QU-_'],
      ['padding inside', 'QQ==QUJD'],
      ['three padding characters', 'Q==='],
      ['only padding', '===='],
      ['a character beyond ASCII', 'QUJ中'],
      ['a padded group of one character', 'Q=A=']
    ];
    for (const [what, text] of cases) expect(() => fromBase64(text), what).toThrow(EnvelopeError);
  });

  it('decodes a text of megabytes in one pass (a task table of thousands of items)', () => {
    const big = randomBytes(6 * 1024 * 1024 + 1);
    const text = toBase64(big);
    expect(text).toBe(big.toString('base64'));
    expect(Buffer.from(fromBase64(text)).equals(big)).toBe(true);
  });
});
