// The stand-in's timeline routes of the compose tools (mounted by server.mjs):
//   POST /api/davinci-resolve/compose-chapter-dub
//   POST /api/davinci-resolve/compose-full-dub
// Each takes {sequence, fps} with "Authorization: Bearer <token>" and answers a small valid
// OpenTimelineIO document built from the sequence: one video track with the videos of all
// chapters in order, one audio track with the voice-overs and one with the music.
// The accepted token is STANDIN_ACCOUNT_TOKEN (default "standin-account-token"); another one
// is answered 401. A sequence naming a file that contains "standin-timeline-500" is answered
// 500, so tests can see a failing item.

export const DEFAULT_ACCOUNT_TOKEN = 'standin-account-token';
const ROUTES = new Set(['/api/davinci-resolve/compose-chapter-dub', '/api/davinci-resolve/compose-full-dub']);
const MAX_BODY = 16 * 1024 * 1024;

function reply(res, status, body) {
  const data = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Access-Control-Allow-Origin': '*',
    'Cache-Control': 'no-store',
    'Content-Type': typeof body === 'string' ? 'application/octet-stream' : 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(data)
  });
  res.end(data);
}

const time = (value, rate) => ({ OTIO_SCHEMA: 'RationalTime.1', rate, value });

function clip(entry, rate) {
  const start = Math.round((Number(entry.start) || 0) * rate);
  const end = Math.round((Number(entry.end) || 0) * rate);
  const name = String(entry.path).split('/').pop();
  return {
    OTIO_SCHEMA: 'Clip.2',
    metadata: {},
    name,
    source_range: { OTIO_SCHEMA: 'TimeRange.1', start_time: time(start, rate), duration: time(Math.max(0, end - start), rate) },
    effects: [],
    markers: [],
    enabled: true,
    media_references: {
      DEFAULT_MEDIA: {
        OTIO_SCHEMA: 'ExternalReference.1',
        metadata: {},
        name,
        available_range: null,
        available_image_bounds: null,
        target_url: 'file://' + encodeURI(String(entry.path))
      }
    },
    active_media_reference_key: 'DEFAULT_MEDIA'
  };
}

function track(name, kind, entries, rate) {
  return { OTIO_SCHEMA: 'Track.1', metadata: {}, name, source_range: null, effects: [], markers: [], enabled: true, children: entries.map((e) => clip(e, rate)), kind };
}

const list = (v) => (Array.isArray(v) ? v.filter((e) => e && typeof e.path === 'string') : []);

/** The timeline document of one request (a valid OpenTimelineIO text). */
export function timelineOf(sequence, fps) {
  const chapters = Array.isArray(sequence.chapters) ? sequence.chapters : [];
  const videos = chapters.flatMap((c) => list(c?.videos));
  const dubs = [...chapters.flatMap((c) => list(c?.dubs)), ...list(sequence.dubs)];
  return {
    OTIO_SCHEMA: 'Timeline.1',
    metadata: {},
    name: 'Morvane',
    global_start_time: null,
    tracks: {
      OTIO_SCHEMA: 'Stack.1',
      metadata: {},
      name: 'tracks',
      source_range: null,
      effects: [],
      markers: [],
      enabled: true,
      children: [track('V1', 'Video', videos, fps), track('A1', 'Audio', dubs, fps), track('A2', 'Audio', list(sequence.bgmList), fps)]
    }
  };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/** Answers the compose routes; false for any other request (the server goes on). */
export function composeRoutes(req, res, url) {
  if (!ROUTES.has(url.pathname) || req.method === 'OPTIONS') return false;
  if (req.method !== 'POST') {
    reply(res, 405, { message: 'method not allowed' });
    return true;
  }
  const token = process.env.STANDIN_ACCOUNT_TOKEN || DEFAULT_ACCOUNT_TOKEN;
  if (req.headers.authorization !== 'Bearer ' + token) {
    req.resume();
    reply(res, 401, { message: '登录过期，请重新登录' });
    return true;
  }
  readBody(req).then(
    (text) => {
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return reply(res, 400, { message: 'the body is no JSON' });
      }
      const fps = body?.fps;
      if (!body || typeof body.sequence !== 'object' || !Array.isArray(body.sequence?.chapters) || typeof fps !== 'number' || !(fps > 0))
        return reply(res, 400, { message: 'expected {sequence, fps}' });
      if (text.includes('standin-timeline-500')) return reply(res, 500, { message: 'timeline service failed' });
      reply(res, 200, JSON.stringify(timelineOf(body.sequence, fps)));
    },
    (err) => reply(res, 413, { message: String(err.message || err) })
  );
  return true;
}
