#!/usr/bin/env node
// A local stand-in of the maker's web service, for tests and for running the application
// on a machine without it. Not shipped.
//
//   node server.mjs [--port N] [--port-file FILE]
//
// Listens on the loopback addresses only (127.0.0.1 and, when the system has it, ::1) and
// prints "standin listening on http://localhost:<port>" once ready. Answers:
//   GET /api/update/{target}/{arch}/{current_version}  204 (no update); with
//        STANDIN_UPDATE_FILE set, 200 with that file's JSON (an update description);
//        with STANDIN_UPDATE_STATUS set (e.g. 500), that status (a failing update service);
//        with STANDIN_UPDATE_DELAY_MS set, a request is answered that much later unless
//        another one is being held back already (a host slow on the first try only).
//        Only a filled-in path is an update request (a known target and architecture and a
//        semantic version): any other path below /api/update/ is 404.
//   GET /api/news                      the JSON list of STANDIN_NEWS_FILE, else []
//   GET /news/<name>                   a small announcement page (HTML), for the permalinks
//   GET /api/download-links?app=...     DaVinci Resolve download links (addresses on this server)
//   GET /fonts/<file>, /api/fonts/<file> a font of the timed-text catalogue from Debian's font
//        packages (one byte range when asked)
//   /api/remove-subtitle/..., /oss/...  the subtitle-removal service and its storage (subtitle.mjs)
//   POST /api/{premiere,final-cut-pro,davinci-resolve,jianying}/remove-silence (editors.mjs)
// Every other path is 404. Answers allow any origin (the pages call from app://localhost).
import { createServer } from 'node:http';
import { createReadStream, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { subtitleService } from './subtitle.mjs';
import { editorRoutes } from './editors.mjs';
import { composeRoutes } from './compose.mjs';

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const FONT_DIRS = ['/usr/share/fonts/truetype/dejavu', '/usr/share/fonts/truetype/wqy'];
// Fonts the store offers that Debian does not ship are answered with a Debian font that
// has the Chinese glyphs the timed text needs.
const CJK_FONT = '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc';
const LATIN_FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const FONT_NAME = /^[A-Za-z0-9][A-Za-z0-9_.-]*\.(ttf|otf|ttc|woff2)$/;
// The timed-text page's catalogue (the web fonts; the service asks for the ".otf" of the one
// ".woff2" family), and the families Debian has under other names: Source Han Sans is Noto
// Sans CJK (fonts-noto-cjk: Regular and Bold), LXGW WenKai is 霞鹜文楷 (fonts-lxgw-wenkai).
export const fontCatalog = JSON.parse(
  readFileSync(new URL('../../pages/src/lib/tools/textshape/fontCatalog.json', import.meta.url), 'utf8')
);
const NOTO = '/usr/share/fonts/opentype/noto/NotoSansCJK-';
const WENKAI = '/usr/share/fonts/truetype/lxgw-wenkai/LXGWWenKai-';
const DEBIAN_FAMILIES = {
  'SourceHanSansCN-ExtraLight.otf': NOTO + 'Regular.ttc',
  'SourceHanSansCN-Light.otf': NOTO + 'Regular.ttc',
  'SourceHanSansCN-Normal.otf': NOTO + 'Regular.ttc',
  'SourceHanSansCN-Regular.otf': NOTO + 'Regular.ttc',
  'SourceHanSansCN-Medium.otf': NOTO + 'Bold.ttc',
  'SourceHanSansCN-Bold.otf': NOTO + 'Bold.ttc',
  'SourceHanSansCN-Heavy.otf': NOTO + 'Bold.ttc',
  'xia_wu_wen_kai_light.ttf': WENKAI + 'Light.ttf',
  'xia_wu_wen_kai_regular.ttf': WENKAI + 'Regular.ttf',
  'xia_wu_wen_kai_medium.ttf': WENKAI + 'Bold.ttf'
};

/** The file answering a font name, or null. Names are plain file names, never paths. */
export function fontFile(name) {
  if (!FONT_NAME.test(name) || name.includes('..')) return null;
  const debian = DEBIAN_FAMILIES[name];
  if (debian && existsSync(debian)) return debian;
  for (const dir of FONT_DIRS) {
    const f = join(dir, name);
    if (existsSync(f)) return f;
  }
  if (existsSync(CJK_FONT)) return CJK_FONT;
  return existsSync(LATIN_FONT) ? LATIN_FONT : null;
}

const FONT_TYPES = { ttf: 'font/ttf', otf: 'font/otf', ttc: 'font/collection', woff2: 'font/woff2' };

/**
 * The one byte range of a "Range: bytes=a-b" (or "a-", or "-n") header within a file of
 * `size` bytes: {start, end} (inclusive), null for no or an unreadable header (the whole
 * file is answered), or 'unsatisfiable'.
 */
export function byteRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(String(header || '').trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start, end;
  if (m[1] === '') {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start > end || start >= size) return 'unsatisfiable';
  return { start, end };
}

// The updater fills in its target, architecture and current version; a path that still
// holds a placeholder, or anything else, is not an update request.
const UPDATE_PATH =
  /^\/api\/update\/(linux|windows|darwin)\/(x86_64|aarch64|i686|armv7)\/(\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)$/;

/** The parts of an update request's path, or null when the path is not one. */
export function updateRequest(path) {
  const m = UPDATE_PATH.exec(path);
  return m ? { target: m[1], arch: m[2], currentVersion: m[3] } : null;
}

const NEWS_PAGE = /^\/news\/([A-Za-z0-9_-]{1,64})$/;

function announcementPage(name) {
  return `<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>公告 ${name}</title></head>
<body style="margin:0;font-family:sans-serif;background:#eff6ff;color:#1e3a8a">
<main style="padding:48px"><h1 style="margin:0 0 16px">公告 ${name}</h1>
<p>这是本地替身服务的公告页。</p></main></body></html>
`;
}

function readJsonFile(envName, fallback) {
  const file = process.env[envName];
  if (!file) return fallback;
  return JSON.parse(readFileSync(file, 'utf8'));
}

function send(res, status, body, type = 'application/json; charset=utf-8') {
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Access-Control-Allow-Origin': '*',
    'Cache-Control': 'no-store',
    ...(status === 204 ? {} : { 'Content-Type': type, 'Content-Length': Buffer.byteLength(data) })
  });
  res.end(status === 204 ? undefined : data);
}

export function handler(base) {
  const subtitle = subtitleService(base);
  let heldUpdates = 0;
  return (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      return send(res, 400, { message: 'bad request' });
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE, OPTIONS',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, Range'
      });
      return res.end();
    }
    if (subtitle.handle(req, res, url)) return;
    if (editorRoutes(req, res, url.pathname)) return;
    if (composeRoutes(req, res, url)) return;
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, { message: 'method not allowed' });
    const path = url.pathname;
    try {
      if (updateRequest(path)) {
        const answer = () => {
          const failing = Number(process.env.STANDIN_UPDATE_STATUS);
          if (failing >= 400 && failing <= 599) return send(res, failing, { message: 'update service unavailable' });
          const update = readJsonFile('STANDIN_UPDATE_FILE', null);
          return update ? send(res, 200, update) : send(res, 204);
        };
        const delay = Number(process.env.STANDIN_UPDATE_DELAY_MS);
        if (!(delay > 0) || heldUpdates > 0) return answer();
        heldUpdates++;
        setTimeout(() => {
          heldUpdates--;
          try {
            answer();
          } catch (e) {
            send(res, 500, { message: String(e && e.message ? e.message : e) });
          }
        }, delay);
        return;
      }
      if (path === '/api/news') return send(res, 200, readJsonFile('STANDIN_NEWS_FILE', []));
      const news = NEWS_PAGE.exec(path);
      if (news) return send(res, 200, announcementPage(news[1]), 'text/html; charset=utf-8');
      if (path === '/api/download-links') {
        const app = url.searchParams.get('app') || '';
        if (app !== 'davinci_resolve') return send(res, 200, {});
        return send(res, 200, {
          davinci_resolve: [{ name: 'Linux', sources: [{ url: `${base()}/downloads/davinci_resolve_linux.zip` }] }]
        });
      }
      const font = /^(?:\/api)?\/fonts\/([^/]+)$/.exec(path);
      if (font) {
        const name = decodeURIComponent(font[1]);
        const file = fontFile(name);
        if (!file) return send(res, 404, { message: 'no such font' });
        const size = statSync(file).size;
        // The pages read a font's metrics tables by range; the service fetches whole files.
        const range = byteRange(req.headers.range, size);
        const head = {
          'Access-Control-Allow-Origin': '*',
          'Content-Type': FONT_TYPES[name.slice(name.lastIndexOf('.') + 1)] || 'application/octet-stream',
          'Accept-Ranges': 'bytes'
        };
        if (range === 'unsatisfiable') {
          res.writeHead(416, { ...head, 'Content-Range': `bytes */${size}` });
          return res.end();
        }
        if (range) {
          res.writeHead(206, { ...head, 'Content-Range': `bytes ${range.start}-${range.end}/${size}`, 'Content-Length': range.end - range.start + 1 });
          if (req.method === 'HEAD') return res.end();
          return createReadStream(file, range).pipe(res);
        }
        res.writeHead(200, { ...head, 'Content-Length': size });
        if (req.method === 'HEAD') return res.end();
        return createReadStream(file).pipe(res);
      }
    } catch (e) {
      return send(res, 500, { message: String(e && e.message ? e.message : e) });
    }
    return send(res, 404, { message: 'not found' });
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

/** Starts the stand-in; answers {port, base, close}. */
export async function startStandin(port = 0) {
  let base = '';
  const h = handler(() => base);
  const v4 = createServer(h);
  const actual = await listen(v4, port, '127.0.0.1');
  base = `http://localhost:${actual}`;
  const servers = [v4];
  // "localhost" may resolve to ::1 first; answer there too when the system has IPv6.
  const v6 = createServer(h);
  try {
    await listen(v6, actual, '::1');
    servers.push(v6);
  } catch {
    // no IPv6 loopback: 127.0.0.1 alone
  }
  return {
    port: actual,
    base,
    close: () => Promise.all(servers.map((s) => new Promise((r) => s.close(r))))
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await startStandin(Number(option('--port') || 0));
  const portFile = option('--port-file');
  if (portFile) writeFileSync(portFile, String(s.port));
  console.log(`standin listening on ${s.base}`);
  const stop = () => s.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
