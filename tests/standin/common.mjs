// What the stand-in's services share: the account token they accept, reading a request's
// body with a size limit, and a reply with the headers every answer carries.

/** The token the account routes accept unless STANDIN_ACCOUNT_TOKEN names another. */
export const DEFAULT_ACCOUNT_TOKEN = 'standin-account-token';

/** The token accepted now (read at each request, so a test may change the environment). */
export function accountToken() {
  return process.env.STANDIN_ACCOUNT_TOKEN || DEFAULT_ACCOUNT_TOKEN;
}

/**
 * The whole body as a Buffer. Past `limit` bytes the request is dropped and the promise
 * rejects with an error whose `status` is 413.
 */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

/** The body read as UTF-8 text (at most `limit` bytes, see readBody). */
export async function readText(req, limit) {
  return (await readBody(req, limit)).toString('utf8');
}

/** Answers with a text as it is or a value as JSON; `type` defaults to JSON's. */
export function reply(res, status, body, type) {
  const data = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Access-Control-Allow-Origin': '*',
    'Cache-Control': 'no-store',
    'Content-Type': type ?? 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(data)
  });
  res.end(data);
}
