// DaVinci Resolve automation of the task-table page: timelines built by the maker's web
// service from the picked items, stored in a new dated folder of the export folder, and the
// Lua scripts the user runs in Resolve's console (they load the shipped "utils.lua" and call
// its clearProject, import and render). Also the legacy join of the media service.
// The page wires these to the frame through resolveFrame.ts.
import type { Progress } from '../../buses';
import { datedName, joinPath, unusedPath } from '../../files/names';
import { CHAPTER_DUB, FULL_DUB, lengthlessExportText, lengthlessPaths, type ComposeTool, type Ratio, type TaskItem } from '../../files/taskTable';
import type { Delivery } from '../../media/client';
import { invoke } from '../../native';
import { reduceRatio } from '../../kit/ratio';

export const TIMELINE_ROUTES: Record<ComposeTool, string> = {
  [CHAPTER_DUB]: '/davinci-resolve/compose-chapter-dub',
  [FULL_DUB]: '/davinci-resolve/compose-full-dub'
};

export const NO_PICK_TEXT = '未选择任何任务';
export const ALL_FAILED_TEXT = '所有任务导出失败，请检查网络';
export const INVALID_RESOLUTION_TEXT = '任务表的画面比例无法导出，仅支持 9:16、3:4、16:9、4:3、1:1。';
export const UTILS_SCRIPT = 'utils.lua';
export const TIMELINE_EXT = '.otio';

/** The choices of the task-table page's export form: display name, then value. */
export const RESOLUTION_OPTIONS = [
  ['720P', '720p'],
  ['1080P', '1080p'],
  ['2K', '2k'],
  ['4K', '4k']
] as const;
export const ENCODER_OPTIONS = [
  ['H.264', 'H264'],
  ['HEVC', 'H265']
] as const;
export const FORMAT_OPTIONS = [
  ['MP4', 'MP4'],
  ['MOV', 'QuickTime']
] as const;
export const FPS_OPTIONS = [
  ['30', 30],
  ['60', 60]
] as const;

// ---- render size ----

/** The long and short side of each resolution. */
const SIDES: Record<string, readonly [number, number]> = {
  '720p': [1280, 720],
  '1080p': [1920, 1080],
  '2k': [2560, 1440],
  '4k': [3840, 2160]
};

/**
 * Width × height of the rendered videos for a resolution and the table's aspect ratio
 * (16:9, 9:16, square, 4:3, 3:4). Another ratio fails with INVALID_RESOLUTION_TEXT; another
 * resolution gives 1920 × 1080.
 */
export function renderSize(resolution: string, ratio: Ratio): { width: number; height: number } {
  const sides = SIDES[resolution];
  if (!sides) return { width: 1920, height: 1080 };
  const [long, short] = sides;
  const valid = Number.isInteger(ratio.w) && Number.isInteger(ratio.h) && ratio.w > 0 && ratio.h > 0;
  const { w, h } = valid ? reduceRatio(ratio.w, ratio.h) : { w: NaN, h: NaN };
  if (w === 16 && h === 9) return { width: long, height: short };
  if (w === 9 && h === 16) return { width: short, height: long };
  if (w === 1 && h === 1) return { width: long, height: long };
  if (w === 4 && h === 3) return { width: long, height: (long * 3) / 4 };
  if (w === 3 && h === 4) return { width: (long * 3) / 4, height: long };
  throw new Error(INVALID_RESOLUTION_TEXT);
}

// ---- scripts ----

/**
 * A Lua single-quoted string: backslashes doubled, quotes escaped, and line feed, carriage
 * return and NUL written as escapes, so no text can end the string or the statement.
 */
export function luaString(text: string): string {
  let out = "'";
  for (const ch of text) {
    if (ch === '\\') out += '\\\\';
    else if (ch === "'") out += "\\'";
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\0') out += '\\000';
    else out += ch;
  }
  return out + "'";
}

function luaList(items: readonly string[]): string {
  return '{' + items.map(luaString).join(', ') + '}';
}

/**
 * The two first lines of every script: the folder of the copied "utils.lua" goes on the
 * module search path, then the module is loaded as `utils`.
 */
export function scriptPreamble(utilsFolder: string): string[] {
  // Lua's search path has no escapes for its own separators.
  if (/[;?]/.test(utilsFolder)) throw new Error(`the script folder ${utilsFolder} contains ";" or "?"`);
  return [`package.path = ${luaString(joinPath(utilsFolder, '?.lua'))} .. ';' .. package.path`, "local utils = require('utils')"];
}

export interface ImportScriptInput {
  utilsFolder: string;
  otioPaths: readonly string[];
  mediaPaths: readonly string[];
  width: number;
  height: number;
  fps: number;
}

/** Empties the open project and imports the media and the timelines of this run. */
export function importScriptLines(s: ImportScriptInput): string[] {
  return [
    ...scriptPreamble(s.utilsFolder),
    `local otioPaths = ${luaList(s.otioPaths)}`,
    `local mediaPaths = ${luaList(s.mediaPaths)}`,
    'utils.clearProject()',
    `utils.import(${luaString(String(s.width))}, ${luaString(String(s.height))}, ${luaString(String(s.fps))}, mediaPaths, otioPaths)`
  ];
}

/** Renders every timeline of the project into `folder`. */
export function renderLine(encoder: string, format: string, folder: string): string {
  return `utils.render(${luaString(encoder)}, ${luaString(format)}, ${luaString(folder)})`;
}

/** What the user pastes into Resolve's console to run a script file. */
export function consoleCommand(scriptPath: string): string {
  return `dofile(${luaString(scriptPath)})`;
}

// ---- the automation run ----

export interface ResolveFiles {
  exists(path: string): Promise<boolean>;
  /** Creates the folder with its missing parents. */
  mkdir(path: string): Promise<void>;
  writeTextFile(path: string, text: string): Promise<void>;
  copyFile(from: string, to: string): Promise<void>;
  /** The path of a resource shipped beside the application. */
  resourcePath(name: string): Promise<string>;
}

export const nativeResolveFiles: ResolveFiles = {
  exists: async (path) => (await invoke<boolean>('file_exists', { path })) === true,
  mkdir: async (path) => {
    await invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
  },
  writeTextFile: async (path, text) => {
    await invoke('write_text_file', { path, text });
  },
  copyFile: async (from, to) => {
    await invoke('plugin:fs|copy_file', { fromPath: from, toPath: to });
  },
  resourcePath: (name) => invoke<string>('plugin:path|resolve_directory', { directory: 'resource', path: name })
};

export interface ResolvePorts {
  /** POST to the maker's web service with the account token (a 401 fails and forgets it). */
  post(path: string, body: unknown): Promise<Response>;
  checkExportFolder(folder: string): Promise<boolean>;
  /** The export folder (`destDirPath`). */
  exportFolder: string;
  /** The media service's per-run folder: the copy of "utils.lua" and the scripts go there. */
  scriptFolder: string;
  files: ResolveFiles;
  now(): Date;
  uuid(): string;
}

export interface ExportChoices {
  resolution: string;
  encoder: string;
  format: string;
  fps: number | string;
}

export interface ResolveRunInput {
  /** The workflow's display name (the start of the run folder's name). */
  displayName: string;
  /** The timeline route of the table's workflow. */
  route: string;
  /** The picked items in table order. */
  items: readonly TaskItem[];
  /** Every media path the picked items use, once each, in order of first use. */
  mediaPaths: readonly string[];
  settings: ExportChoices;
  ratio: Ratio;
  /** Import and render as two scripts (look and edit in between). */
  twoStep: boolean;
  /** Called with an item's 0-based position before its request. */
  onProgress?: (handled: number) => void;
}

export interface ResolveRun {
  /** One or two console commands (import first, render second). */
  commands: string[];
  /** The run's folder inside the export folder. */
  folder: string;
  /** The written timelines, in item order. */
  timelines: string[];
  /** 0-based positions among the picked items whose timeline was written. */
  exported: number[];
  /** How many items got no timeline (their requests failed). */
  failedCount: number;
}

/**
 * Requests a timeline for every picked item, one after another, writes them as 1.otio,
 * 2.otio, … (by position among the picked items) into a new dated folder of the export
 * folder (made with the first timeline), and writes the scripts into the per-run folder. Answers null, with nothing
 * requested or written, when the export-folder check fails; fails, with nothing requested or
 * written, when a picked item holds a clip without a length. An item whose request was
 * answered with an error status gets no timeline and is not listed in `exported`; a 401
 * or a request that cannot be sent ends the run.
 */
export async function buildResolveCommands(run: ResolveRunInput, ports: ResolvePorts): Promise<ResolveRun | null> {
  if (run.items.length === 0) throw new Error(NO_PICK_TEXT);
  // A clip without a length would stand in the timeline as nothing: the run is refused,
  // naming those clips, before anything is asked for or written.
  const lengthless = lengthlessPaths(run.items);
  if (lengthless.length > 0) throw new Error(lengthlessExportText(lengthless));
  if (!(await ports.checkExportFolder(ports.exportFolder))) return null;
  const { width, height } = renderSize(run.settings.resolution, run.ratio);
  const fps = Number(run.settings.fps);
  if (!Number.isFinite(fps) || fps <= 0) throw new Error(`invalid frame rate: ${run.settings.fps}`);
  if (!ports.scriptFolder) throw new Error('the media service has not started: no folder for the scripts');
  const files = ports.files;

  // The run's folder is named now and made only when its first timeline is written, so a run
  // that writes nothing (a refused token, every request failed) leaves no empty folder.
  const folder = await unusedPath(ports.exportFolder, datedName(run.displayName, ports.now()), '', (p) => files.exists(p));
  let folderMade = false;

  const utils = joinPath(ports.scriptFolder, UTILS_SCRIPT);
  if (!(await files.exists(utils))) {
    const shipped = await files.resourcePath(UTILS_SCRIPT);
    if (!(await files.exists(shipped))) throw new Error(`the DaVinci Resolve script ${UTILS_SCRIPT} is missing: ${shipped}`);
    await files.copyFile(shipped, utils);
  }

  const timelines: string[] = [];
  const exported: number[] = [];
  for (let i = 0; i < run.items.length; i++) {
    run.onProgress?.(i);
    const answer = await ports.post(run.route, { sequence: run.items[i].sequence, fps });
    if (!answer.ok) continue;
    if (!folderMade) {
      await files.mkdir(folder);
      folderMade = true;
    }
    const path = joinPath(folder, `${i + 1}${TIMELINE_EXT}`);
    await files.writeTextFile(path, await answer.text());
    timelines.push(path);
    exported.push(i);
  }
  if (timelines.length === 0) throw new Error(ALL_FAILED_TEXT);

  const importLines = importScriptLines({
    utilsFolder: ports.scriptFolder,
    otioPaths: timelines,
    mediaPaths: run.mediaPaths,
    width,
    height,
    fps
  });
  const render = renderLine(run.settings.encoder, run.settings.format, folder);
  const scripts = run.twoStep ? [importLines, [...scriptPreamble(ports.scriptFolder), render]] : [[...importLines, render]];
  const commands: string[] = [];
  for (const lines of scripts) {
    const path = joinPath(ports.scriptFolder, `${ports.uuid()}.lua`);
    await files.writeTextFile(path, lines.join('\n'));
    commands.push(consoleCommand(path));
  }
  return { commands, folder, timelines, exported, failedCount: run.items.length - exported.length };
}

// ---- legacy join ----

export const LEGACY_JOIN_CONFIRM_TEXT =
  '此选项是不稳定的旧版本功能，请慎用。只有视频素材分辨率统一，且每个素材时长都小于30分钟时，才能导出成功。此外，会忽略配音、背景音乐及所有视觉效果，单纯拼接视频。部分机型和素材，可能出现色差、雪花或意外中断。建议选择其他选项。';

export interface LegacyJoinPorts {
  confirm(): Promise<boolean>;
  checkExportFolder(folder: string): Promise<boolean>;
  exportFolder: string;
  openProgress(): void;
  updateProgress(p: Progress): void;
  closeProgress(): void;
  /**
   * The media service's join of each sequence's videos in order (the media client's
   * `concatRandom.deliverSequences`); a failure is shown by the job's error dialogs.
   */
  join(sequences: readonly TaskItem['sequence'][], outputDirPath: string, onProgress: (p: Progress) => void): Promise<Delivery>;
  /** Saves the table with the picked items' export time. */
  save(): Promise<void>;
  /** Raises the result "Media" of the export-success dialog. */
  delivered(outputPath: string): void;
}

/**
 * Runs the legacy join of the picked items (each item's videos joined in order, voice-overs,
 * music and looks ignored); answers true once delivered and saved.
 */
export async function deliverVideo(items: readonly TaskItem[], ports: LegacyJoinPorts): Promise<boolean> {
  if (items.length === 0) throw new Error(NO_PICK_TEXT);
  if (!(await ports.confirm())) return false;
  if (!(await ports.checkExportFolder(ports.exportFolder))) return false;
  ports.openProgress();
  let outcome: Delivery;
  try {
    outcome = await ports.join(
      items.map((i) => i.sequence),
      ports.exportFolder,
      (p) => ports.updateProgress(p)
    );
  } catch (err) {
    ports.closeProgress();
    throw err;
  }
  if (!outcome.ok) return false;
  await ports.save();
  ports.closeProgress();
  ports.delivered(outcome.payload?.outputPath ?? '');
  return true;
}
