// The stand-in's exports to other editing programs: the four routes through which the
// silence page hands a file's clip list to the web service, answered with small
// well-formed documents of the right kind.
//
//   POST /api/premiere/remove-silence         Premiere XML (xmeml 4), as text
//   POST /api/final-cut-pro/remove-silence    FCPXML 1.10, as text
//   POST /api/davinci-resolve/remove-silence  OpenTimelineIO JSON, as text
//   POST /api/jianying/remove-silence         {draftMetaInfo, draftContent}, as JSON
//
// A body that is not the route's record is answered 400 with {message}.

const MAX_BODY = 16 * 1024 * 1024;

function reply(res, status, body, type) {
  const data = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Access-Control-Allow-Origin': '*',
    'Cache-Control': 'no-store',
    'Content-Type': type ?? 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(data)
  });
  res.end(data);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const text = (v) => typeof v === 'string' && v !== '';

/** The checks every body passes; answers an error text or null. */
export function checkBody(kind, b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) return 'body must be a JSON object';
  if (!finite(b.duration) || b.duration <= 0) return 'duration must be a positive number';
  for (const k of ['absPath', 'name', 'base']) if (!text(b[k])) return `${k} must be a non-empty text`;
  if (!Array.isArray(b.clips)) return 'clips must be a list';
  for (const [i, c] of b.clips.entries())
    if (!c || !finite(c.start) || !finite(c.duration) || c.duration < 0 || typeof c.keep !== 'boolean')
      return `clips[${i}] must be {start, duration, keep}`;
  if (kind !== 'premiere' && b.type !== 'audio' && b.type !== 'video') return 'type must be "audio" or "video"';
  if (kind !== 'resolve' && (!finite(b.fps) || b.fps <= 0)) return 'fps must be a positive number';
  if (kind === 'jianying' && (!text(b.draftRootPath) || !text(b.draftFolderPath))) return 'draft folders are missing';
  return null;
}

function escapeXml(s) {
  return String(s).replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

function fileUrl(path) {
  return 'file://' + path.split('/').map(encodeURIComponent).join('/');
}

/** Clips laid end to end on a timeline: {clip, offset} in seconds. */
function laidOut(clips) {
  let offset = 0;
  return clips.map((clip) => {
    const at = offset;
    offset += clip.duration;
    return { clip, offset: at };
  });
}

export function premiereXml(b) {
  const fps = Math.round(b.fps);
  const ntsc = Math.abs(b.fps - fps) > 0.001 ? 'TRUE' : 'FALSE';
  const frames = (s) => Math.round(s * b.fps);
  const rate = `<rate><timebase>${fps}</timebase><ntsc>${ntsc}</ntsc></rate>`;
  const file = `<file id="file-1"><name>${escapeXml(b.base)}</name><pathurl>${escapeXml(fileUrl(b.absPath))}</pathurl>${rate}<duration>${frames(b.duration)}</duration></file>`;
  const items = laidOut(b.clips).map(({ clip, offset }, i) => {
    const enabled = clip.keep || b.enableSilentClips !== false ? 'TRUE' : 'FALSE';
    return (
      `<clipitem id="clipitem-${i + 1}"><name>${escapeXml(b.name)}</name><enabled>${enabled}</enabled>${rate}` +
      `<start>${frames(offset)}</start><end>${frames(offset + clip.duration)}</end>` +
      `<in>${frames(clip.start)}</in><out>${frames(clip.start + clip.duration)}</out>` +
      (i === 0 ? file : '<file id="file-1"/>') +
      '</clipitem>'
    );
  });
  const total = b.clips.reduce((s, c) => s + c.duration, 0);
  const video = b.width > 0 ? `<video><track>${items.join('')}</track></video>` : '';
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n' +
    `<xmeml version="4"><sequence id="sequence-1"><name>${escapeXml(b.base)}</name><duration>${frames(total)}</duration>${rate}` +
    `<media>${video}<audio><track>${items.map((x) => x.replace(/clipitem-/g, 'audio-clipitem-')).join('')}</track></audio></media>` +
    '</sequence></xmeml>\n'
  );
}

/** Seconds as an FCPXML rational time in milliseconds. */
function rational(s) {
  return `${Math.round(s * 1000)}/1000s`;
}

export function finalCutXml(b) {
  const video = b.type === 'video';
  const total = b.clips.reduce((s, c) => s + c.duration, 0);
  const format = video
    ? `<format id="r1" frameDuration="${rational(1 / b.fps)}" width="${b.width}" height="${b.height}"/>`
    : '<format id="r1" name="FFVideoFormatRateUndefined"/>';
  const asset =
    `<asset id="r2" name="${escapeXml(b.name)}" start="0s" duration="${rational(b.duration)}" hasVideo="${video ? 1 : 0}" hasAudio="1"` +
    ` audioSources="1" audioChannels="${b.channels ?? 2}" audioRate="${b.sampleRate ?? 48000}">` +
    `<media-rep kind="original-media" src="${escapeXml(fileUrl(b.absPath))}"/></asset>`;
  const clips = laidOut(b.clips)
    .map(
      ({ clip, offset }) =>
        `<asset-clip ref="r2" name="${escapeXml(b.name)}" offset="${rational(offset)}" start="${rational(clip.start)}" duration="${rational(clip.duration)}"${clip.keep ? '' : ' enabled="0"'}/>`
    )
    .join('');
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE fcpxml>\n' +
    `<fcpxml version="1.10"><resources>${format}${asset}</resources>` +
    `<library><event name="${escapeXml(b.base)}"><project name="${escapeXml(b.base)}">` +
    `<sequence format="r1" duration="${rational(total)}"><spine>${clips}</spine></sequence>` +
    '</project></event></library></fcpxml>\n'
  );
}

function rationalTime(seconds, rate) {
  return { OTIO_SCHEMA: 'RationalTime.1', rate, value: Math.round(seconds * rate * 1000) / 1000 };
}

export function resolveOtio(b) {
  const rate = finite(b.fps) && b.fps > 0 ? b.fps : 60;
  const clip = (c, kind) => ({
    OTIO_SCHEMA: 'Clip.2',
    name: `${b.name} (${kind})`,
    enabled: c.keep || b.enableSilentClips !== false,
    source_range: { OTIO_SCHEMA: 'TimeRange.1', start_time: rationalTime(c.start, rate), duration: rationalTime(c.duration, rate) },
    media_references: {
      DEFAULT_MEDIA: {
        OTIO_SCHEMA: 'ExternalReference.1',
        target_url: fileUrl(b.absPath),
        available_range: { OTIO_SCHEMA: 'TimeRange.1', start_time: rationalTime(0, rate), duration: rationalTime(b.duration, rate) }
      }
    },
    active_media_reference_key: 'DEFAULT_MEDIA',
    metadata: { keep: c.keep }
  });
  const track = (kind) => ({ OTIO_SCHEMA: 'Track.1', name: kind, kind, children: b.clips.map((c) => clip(c, kind)) });
  const tracks = b.type === 'video' ? [track('Video'), track('Audio')] : [track('Audio')];
  return JSON.stringify({
    OTIO_SCHEMA: 'Timeline.1',
    name: b.base,
    global_start_time: null,
    metadata: { startTimeCode: b.startTimeCode ?? '', channels: b.channels ?? null },
    tracks: { OTIO_SCHEMA: 'Stack.1', name: 'tracks', children: tracks }
  });
}

export function jianyingDraft(b) {
  const us = (s) => Math.round(s * 1e6);
  const total = b.clips.reduce((s, c) => s + c.duration, 0);
  const folderName = b.draftFolderPath.split(/[\\/]/).pop();
  const materialId = 'material-1';
  const segments = laidOut(b.clips).map(({ clip, offset }, i) => ({
    id: `segment-${i + 1}`,
    material_id: materialId,
    visible: clip.keep,
    source_timerange: { start: us(clip.start), duration: us(clip.duration) },
    target_timerange: { start: us(offset), duration: us(clip.duration) }
  }));
  return {
    draftMetaInfo: {
      draft_name: folderName,
      draft_fold_path: b.draftFolderPath,
      draft_root_path: b.draftRootPath,
      tm_duration: us(total),
      draft_materials: [{ type: 0, value: [{ file_Path: b.absPath, duration: us(b.duration), width: b.width, height: b.height }] }]
    },
    draftContent: {
      duration: us(total),
      fps: b.fps,
      canvas_config: { width: b.width || 1920, height: b.height || 1080 },
      materials: { [b.type === 'video' ? 'videos' : 'audios']: [{ id: materialId, path: b.absPath, duration: us(b.duration) }] },
      tracks: [{ type: b.type === 'video' ? 'video' : 'audio', segments }]
    }
  };
}

const ROUTES = {
  '/api/premiere/remove-silence': ['premiere', (b) => [premiereXml(b), 'application/xml; charset=utf-8']],
  '/api/final-cut-pro/remove-silence': ['fcp', (b) => [finalCutXml(b), 'application/xml; charset=utf-8']],
  '/api/davinci-resolve/remove-silence': ['resolve', (b) => [resolveOtio(b), 'application/json; charset=utf-8']],
  '/api/jianying/remove-silence': ['jianying', (b) => [JSON.stringify(jianyingDraft(b)), 'application/json; charset=utf-8']]
};

/**
 * Takes a request for one of the four routes (answers true) or leaves it to the caller
 * (answers false). Only POST reaches the documents; other methods get 405.
 */
export function editorRoutes(req, res, path) {
  const route = ROUTES[path];
  if (!route) return false;
  if (req.method !== 'POST') {
    reply(res, 405, { message: 'method not allowed' });
    return true;
  }
  const [kind, render] = route;
  readBody(req)
    .then((raw) => {
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        return reply(res, 400, { message: 'body is not JSON' });
      }
      const problem = checkBody(kind, body);
      if (problem) return reply(res, 400, { message: problem });
      const [doc, type] = render(body);
      reply(res, 200, doc, type);
    })
    .catch((e) => {
      if (!res.headersSent) reply(res, 413, { message: String(e && e.message ? e.message : e) });
    });
  return true;
}
