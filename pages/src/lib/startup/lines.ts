// What a line on the media service's standard output means to the start-up. The
// patterns are searched anywhere in the line and tried in this order.

export type LineAction =
  | { kind: 'running'; origin: string }
  | { kind: 'cache'; path: string }
  | { kind: 'failure'; message: string }
  | { kind: 'driverTooLow' }
  | { kind: 'gpuModels'; json: string };

export const NO_GPU_MESSAGE = '未检测到显卡型号，无法使用GPU加速（不影响使用）';
export const WEAK_GPU_MESSAGE = '显卡配置过低，无法使用GPU加速（不影响使用）';

// The service listens on the IPv6 any-address, or on the IPv4 one where the system has
// no IPv6; either way the jobs reach it on the loopback name.
const RUNNING = /Running on (?:\[::\]|0\.0\.0\.0):(\d+)/;
const CACHE = /Using cache (.+)/;
const NO_GPU = /Failed to get GPU.+/;
const GPU_MODELS = /GPU Models: (.+)/;

/** The reactions to one standard-output line, in the order they are to be carried out. */
export function matchServiceLine(line: string): LineAction[] {
  const running = RUNNING.exec(line);
  if (running) return [{ kind: 'running', origin: 'ws://localhost:' + running[1] }];
  const cache = CACHE.exec(line);
  if (cache) return [{ kind: 'cache', path: cache[1] }];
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
