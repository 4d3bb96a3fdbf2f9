// What a line on the media service's standard output means to the start-up. The address
// and the cache folder are taken only from whole lines of exactly the shape the service
// prints; the other patterns are searched anywhere in the line. Tried in this order.

export type LineAction =
  | { kind: 'secret'; secret: string }
  | { kind: 'running'; origin: string }
  | { kind: 'cache'; path: string }
  | { kind: 'failure'; message: string }
  | { kind: 'driverTooLow' }
  | { kind: 'gpuModels'; json: string };

export const NO_GPU_MESSAGE = '未检测到显卡型号，无法使用GPU加速（不影响使用）';
export const WEAK_GPU_MESSAGE = '显卡配置过低，无法使用GPU加速（不影响使用）';
/** Followed by the refused path. */
export const REFUSED_CACHE_MESSAGE = 'the media service named a cache folder that is not its own, not admitted: ';

// The service listens on the IPv6 any-address, or on the IPv4 one where the system has
// no IPv6, or on a loopback address when configured so; either way the jobs reach it on
// the loopback name.
// The run's secret, printed just before the address: every job connection offers it.
const SECRET = /^Secret ([0-9a-f]{32,128})$/;
const RUNNING = /^Running on (?:\[::\]|0\.0\.0\.0|\[::1\]|127\.0\.0\.1|localhost)?:([1-9]\d{0,4})$/;
const CACHE = /^Using cache (\/.*)$/;
// The service's per-run folder: "mrv" and digits, made in the temporary folder.
const RUN_DIR_NAME = /^mrv\d+$/;
// Folders of the system: nothing below them is a user's own, except the named temporary
// and runtime areas.
const SYSTEM_FOLDERS = [
  'bin', 'boot', 'dev', 'etc', 'lib', 'lib32', 'lib64', 'libx32', 'lost+found', 'opt', 'proc',
  'root', 'run', 'sbin', 'srv', 'sys', 'usr', 'var', 'snap', 'media', 'mnt'
];
const USER_AREAS_IN_SYSTEM_FOLDERS = [/^\/var\/tmp\//, /^\/run\/user\/\d+\//, /^\/dev\/shm\//];

/**
 * Whether `path` can be the service's per-run folder: an absolute path without "."/".."
 * parts, repeated or trailing "/", control characters, its last element "mrv" + digits,
 * inside a folder that is not "/" and not a system folder (the temporary folder, the
 * runtime folder or a folder in the user's home).
 */
export function isServiceRunFolder(path: string): boolean {
  if (!path.startsWith('/') || path.endsWith('/') || /[\u0000-\u001f\u007f]/.test(path)) return false;
  const parts = path.slice(1).split('/');
  if (parts.length < 2 || parts.some((p) => p === '' || p === '.' || p === '..')) return false;
  if (!RUN_DIR_NAME.test(parts[parts.length - 1])) return false;
  if (!SYSTEM_FOLDERS.includes(parts[0])) return true;
  return USER_AREAS_IN_SYSTEM_FOLDERS.some((area) => area.test(path));
}
const NO_GPU = /Failed to get GPU.+/;
const GPU_MODELS = /GPU Models: (.+)/;

/** The subprotocols a job connection offers: the one that names the service's secret. */
export function secretProtocols(secret: string): string[] {
  return ['vellmark.' + secret];
}

/** The reactions to one standard-output line, in the order they are to be carried out. */
export function matchServiceLine(line: string): LineAction[] {
  const secret = SECRET.exec(line);
  if (secret) return [{ kind: 'secret', secret: secret[1] }];
  const running = RUNNING.exec(line);
  if (running) {
    const port = Number(running[1]);
    return port <= 65535 ? [{ kind: 'running', origin: 'ws://localhost:' + port }] : [];
  }
  const cache = CACHE.exec(line);
  if (cache) {
    if (isServiceRunFolder(cache[1])) return [{ kind: 'cache', path: cache[1] }];
    return [{ kind: 'failure', message: REFUSED_CACHE_MESSAGE + cache[1] }];
  }
  if (NO_GPU.test(line)) return [{ kind: 'failure', message: NO_GPU_MESSAGE }];
  if (line.includes('nv driver too low')) return [{ kind: 'driverTooLow' }];
  const actions: LineAction[] = [];
  if (line.includes('nv hardware incompetent')) actions.push({ kind: 'failure', message: WEAK_GPU_MESSAGE });
  const models = GPU_MODELS.exec(line);
  if (models) actions.push({ kind: 'gpuModels', json: models[1] });
  return actions;
}

/** The adapter names of a "GPU Models: " line's JSON list; throws when it is not a list of texts. */
export function parseGpuModels(json: string): string[] {
  const value: unknown = JSON.parse(json);
  if (!Array.isArray(value) || !value.every((v) => typeof v === 'string')) {
    throw new Error('GPU Models: not a list of names: ' + json);
  }
  return value;
}
