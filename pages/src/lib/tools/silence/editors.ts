// Exports to other editing programs: each file's facts and clip list go to the maker's web
// service, which answers a finished project (Premiere XML, FCPXML, OpenTimelineIO) or a
// Jianying draft; the page writes the answer to disk.
import type { ResultEvents } from '../../buses';
import { errorText } from '../../native';
import type { Clip, SilenceMedia } from './model';
import { AUDIO_FPS } from './model';
import { assertFiniteNumbers } from './settings';

export type EditorKind = 'premiere' | 'fcp' | 'resolve' | 'jianying';

export interface EditorRoute {
  /** Path below the web service's "/api". */
  path: string;
  /** Ending added to the source's whole file name (none for Jianying drafts). */
  extension: string;
  event: keyof ResultEvents;
}

export const EDITOR_ROUTES: Record<EditorKind, EditorRoute> = {
  premiere: { path: '/premiere/remove-silence', extension: '.xml', event: 'PremiereProject' },
  fcp: { path: '/final-cut-pro/remove-silence', extension: '.fcpxml', event: 'FCPProject' },
  resolve: { path: '/davinci-resolve/remove-silence', extension: '.otio', event: 'ResolveProject' },
  jianying: { path: '/jianying/remove-silence', extension: '', event: 'CapCutProject' }
};

export const JIANYING_DONE_TEXT = '已成功导入剪映，无需手动操作！打开剪映，即可看到。如果没有，请重启剪映。';
export const JIANYING_UNSUPPORTED = '系统不支持剪映';
export const JIANYING_MISSING =
  '未找到剪映相关文件夹，请确认本机是否安装了剪映。建议安装剪映最新版，或更新至最新版。';
export const NETWORK_FAILED = '网络连接失败';

/** What the project bodies read of a task. */
export interface ProjectTask {
  asset: SilenceMedia;
  duration: number;
  fps: number;
  channelCount: number;
  clips: readonly Clip[];
}

/** The clips a project gets: only the kept ones, or all with their flag ("只切不删"). */
export function projectClips(clips: readonly Clip[], preserveSilentClips: boolean): Clip[] {
  return clips.filter((c) => preserveSilentClips || c.keep).map((c) => ({ start: c.start, duration: c.duration, keep: c.keep }));
}

function isVideo(task: ProjectTask): boolean {
  return task.asset.type === 'video';
}

function frameFacts(task: ProjectTask): { width: number; height: number; fps: number } {
  const v = task.asset.info.videoStreams?.[0];
  if (isVideo(task) && v) return { width: v.width, height: v.height, fps: v.fps };
  return { width: 0, height: 0, fps: AUDIO_FPS };
}

function sourceFacts(task: ProjectTask) {
  const o = task.asset.original;
  return { duration: task.duration, absPath: o.absPath, name: o.name, base: o.base };
}

function audioFacts(task: ProjectTask) {
  const a = task.asset.info.audioStreams?.[0];
  return { channels: a?.channels, sampleRate: a?.sample_rate, bitsPerSample: a?.bits_per_sample };
}

function checked<T>(body: T): T {
  assertFiniteNumbers(body);
  return body;
}

export function premiereBody(task: ProjectTask, preserveSilentClips: boolean, enableSilentClips: boolean) {
  const frame = frameFacts(task);
  return checked({
    ...sourceFacts(task),
    ...audioFacts(task),
    width: frame.width,
    height: frame.height,
    fps: frame.fps,
    clips: projectClips(task.clips, preserveSilentClips),
    enableSilentClips
  });
}

export function fcpBody(task: ProjectTask, preserveSilentClips: boolean) {
  const frame = frameFacts(task);
  const v = isVideo(task) ? task.asset.info.videoStreams?.[0] : undefined;
  return checked({
    ...sourceFacts(task),
    type: task.asset.type,
    ...audioFacts(task),
    width: frame.width,
    height: frame.height,
    fps: frame.fps,
    durationTS: v ? v.duration_ts : 0,
    timeScale: v ? v.time_scale : 0,
    clips: projectClips(task.clips, preserveSilentClips)
  });
}

export function resolveBody(task: ProjectTask, preserveSilentClips: boolean) {
  return checked({
    ...sourceFacts(task),
    type: task.asset.type,
    startTimeCode: task.asset.info.format.start_time_code ?? '',
    channels: task.channelCount,
    fps: task.fps,
    clips: projectClips(task.clips, preserveSilentClips),
    enableSilentClips: true
  });
}

export interface DraftFolder {
  draftRootPath: string;
  draftFolderPath: string;
}

export function jianyingBody(task: ProjectTask, preserveSilentClips: boolean, draft: DraftFolder) {
  const frame = frameFacts(task);
  return checked({
    ...sourceFacts(task),
    type: task.asset.type,
    width: frame.width,
    height: frame.height,
    fps: frame.fps,
    size: task.asset.original.size,
    clips: projectClips(task.clips, preserveSilentClips),
    draftRootPath: draft.draftRootPath,
    draftFolderPath: draft.draftFolderPath,
    enableSilentClips: true
  });
}

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

/**
 * The failure text of an unsuccessful answer: "网络连接失败 " with the status code and
 * status text (empty over HTTP/2), and the service's own `message` when its answer has one.
 */
export async function failedAnswerText(answer: Response): Promise<string> {
  let text = `${NETWORK_FAILED} ${answer.status}`;
  if (answer.statusText) text += ' ' + answer.statusText;
  try {
    const body = (await answer.json()) as { message?: unknown };
    if (body && typeof body.message === 'string' && body.message) text += '：' + body.message;
  } catch {
    // not JSON: the status says it all
  }
  return text;
}

/** POSTs a body as JSON; fails with `failedAnswerText` for an unsuccessful answer. */
export async function postJson(fetchFn: Fetch, url: string, body: unknown): Promise<Response> {
  let answer: Response;
  try {
    answer = await fetchFn(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  } catch (e) {
    throw new Error(`${NETWORK_FAILED}：${errorText(e)}`);
  }
  if (!answer.ok) throw new Error(await failedAnswerText(answer));
  return answer;
}

/** The file-system calls an export makes. */
export interface FileSystemPorts {
  /** Admits a path and everything below it to the pages' file access. */
  allowDir(path: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  /** Creates a folder with its missing parents. */
  mkdir(path: string): Promise<void>;
  /** Creates or replaces a text file in an existing folder. */
  writeText(path: string, text: string): Promise<void>;
}

export interface WebPorts {
  fetch: Fetch;
  /** The web service's full address of a path below "/api". */
  apiUrl(path: string): string;
}

/** Joins a folder and a name with "/" (or the given separator). */
export function joinPath(dir: string, name: string, sep = '/'): string {
  if (!dir) return name;
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

/** The project file of a source: its whole file name (extension included) plus the ending. */
export function projectFileName(kind: Exclude<EditorKind, 'jianying'>, base: string): string {
  return base + EDITOR_ROUTES[kind].extension;
}

/**
 * Creates the output folder when it is missing (a sub-folder of the hierarchy mode that
 * no earlier export made). A folder the pages may not test (a source's own folder) is left
 * to the write, which reports its own failure.
 */
async function ensureFolder(fs: FileSystemPorts, dir: string): Promise<void> {
  let present: boolean;
  try {
    present = await fs.exists(dir);
  } catch {
    return;
  }
  if (!present) await fs.mkdir(dir);
}

export interface ProjectOptions {
  preserveSilentClips: boolean;
  enableSilentClips: boolean;
}

/** Builds the body of a Premiere, Final Cut Pro or DaVinci Resolve export. */
export function projectBody(kind: Exclude<EditorKind, 'jianying'>, task: ProjectTask, options: ProjectOptions) {
  if (kind === 'premiere') return premiereBody(task, options.preserveSilentClips, options.enableSilentClips);
  if (kind === 'fcp') return fcpBody(task, options.preserveSilentClips);
  return resolveBody(task, options.preserveSilentClips);
}

/**
 * One file's Premiere, Final Cut Pro or DaVinci Resolve export: POST, then write the
 * answer's text as the source's whole file name plus the ending in `outputDir`. Answers
 * the written path.
 */
export async function deliverProject(
  kind: Exclude<EditorKind, 'jianying'>,
  task: ProjectTask,
  outputDir: string,
  options: ProjectOptions,
  ports: { web: WebPorts; fs: FileSystemPorts }
): Promise<string> {
  const body = projectBody(kind, task, options);
  const answer = await postJson(ports.web.fetch, ports.web.apiUrl(EDITOR_ROUTES[kind].path), body);
  const text = await answer.text();
  const path = joinPath(outputDir, projectFileName(kind, task.asset.original.base));
  await ports.fs.allowDir(path);
  await ensureFolder(ports.fs, outputDir);
  await ports.fs.writeText(path, text);
  return path;
}

/** Where Jianying keeps its drafts, by operating system. */
export interface DraftPorts {
  /** "macos", "windows", or another system's name. */
  platform: string;
  homeDir(): Promise<string>;
  localDataDir(): Promise<string>;
}

/**
 * A new, empty draft folder for a source named `name`: the drafts folder joined with the
 * name, or with "name (k)" for the first k = 1, 2, ... that does not exist yet. Fails with
 * "系统不支持剪映" outside macOS and Windows, and with the missing-installation text when
 * the drafts folder does not exist.
 */
export async function findDraftFolder(name: string, draft: DraftPorts, fs: FileSystemPorts): Promise<DraftFolder> {
  let root: string;
  let sep: string;
  if (draft.platform === 'macos') {
    root = joinPath(await draft.homeDir(), 'Movies/JianyingPro/User Data/Projects/com.lveditor.draft');
    sep = '/';
  } else if (draft.platform === 'windows') {
    root = joinPath(await draft.localDataDir(), 'JianyingPro\\User Data\\Projects\\com.lveditor.draft', '\\');
    sep = '\\';
  } else {
    throw new Error(JIANYING_UNSUPPORTED);
  }
  await fs.allowDir(root);
  if (!(await fs.exists(root))) throw new Error(JIANYING_MISSING);
  let candidate = joinPath(root, name, sep);
  await fs.allowDir(candidate);
  for (let k = 1; await fs.exists(candidate); k++) {
    candidate = joinPath(root, `${name} (${k})`, sep);
    await fs.allowDir(candidate);
  }
  await fs.mkdir(candidate);
  return { draftRootPath: root, draftFolderPath: candidate };
}

/** The draft document's file name: "draft_content.json" on Windows, else "draft_info.json". */
export function draftDocumentName(platform: string): string {
  return platform === 'windows' ? 'draft_content.json' : 'draft_info.json';
}

/** One file's Jianying export; answers the draft's folder. */
export async function deliverJianying(
  task: ProjectTask,
  preserveSilentClips: boolean,
  ports: { web: WebPorts; fs: FileSystemPorts; draft: DraftPorts }
): Promise<string> {
  const folder = await findDraftFolder(task.asset.original.name, ports.draft, ports.fs);
  const body = jianyingBody(task, preserveSilentClips, folder);
  const answer = await postJson(ports.web.fetch, ports.web.apiUrl(EDITOR_ROUTES.jianying.path), body);
  const draft = (await answer.json()) as { draftMetaInfo?: unknown; draftContent?: unknown };
  if (!draft || typeof draft !== 'object' || draft.draftMetaInfo === undefined || draft.draftContent === undefined)
    throw new Error(NETWORK_FAILED + '：剪映草稿内容不完整');
  const sep = ports.draft.platform === 'windows' ? '\\' : '/';
  await ports.fs.writeText(joinPath(folder.draftFolderPath, 'draft_meta_info.json', sep), JSON.stringify(draft.draftMetaInfo));
  await ports.fs.writeText(
    joinPath(folder.draftFolderPath, draftDocumentName(ports.draft.platform), sep),
    JSON.stringify(draft.draftContent)
  );
  return folder.draftFolderPath;
}
