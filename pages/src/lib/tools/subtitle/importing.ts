// Import of videos into the subtitle-removal workspace: probing, the limits and their
// groups, the one-ratio rule, duplicate names (here and in the service's queue) and the
// unique names the tasks are uploaded under.
import { hasEmoji } from '../../storage';
import { displayedSize } from '../../kit/player/shape';
import { formatRatio, reduceRatio, sameQuotient } from '../../kit/ratio';
import type { Ratio } from './types';
import { newTask, setCurrentTask, type SubtitleTask, type SubtitleWorkspace, type VideoRecord } from './workspace';

/** 500 MiB; a file of exactly this size passes. */
export const SIZE_LIMIT = 524_288_000;
/** Seconds; a video of exactly this length passes. */
export const DURATION_LIMIT = 300;
export const REFUSED_CODECS = ['av1'];

export type RefusalGroup = 'noVideo' | 'overLimit' | 'codec' | 'emoji' | 'unreadable';

/** The groups of a failed import, in the order the message lists them. */
export const GROUP_HEADINGS: ReadonlyArray<[RefusalGroup, string]> = [
  ['noVideo', '无视频流：'],
  ['overLimit', '文件体积或时长超出限制：'],
  ['codec', '不支持的视频流编码：'],
  ['emoji', '文件名包含非法字符（可能包含emoji）：'],
  ['unreadable', '无法读取的文件：']
];

/** Why a probed file cannot become a task, tested in this order; null when it can. */
export function refusalOf(r: VideoRecord): RefusalGroup | null {
  if (r.original.size > SIZE_LIMIT || r.info.format.duration > DURATION_LIMIT) return 'overLimit';
  const video = r.info.videoStreams[0];
  if (!video) return 'noVideo';
  if (REFUSED_CODECS.includes(String(video.codecName).toLowerCase())) return 'codec';
  if (hasEmoji(r.original.path)) return 'emoji';
  return null;
}

export type RefusalGroups = Record<RefusalGroup, string[]>;

export interface Classification {
  accepted: VideoRecord[];
  groups: RefusalGroups;
}

/**
 * Sorts probed records into new videos and refusals. Paths already in the workspace
 * (or repeated in this import) are skipped without a word; files the prober could not
 * read are refused under their own heading.
 */
export function classifyImport(records: VideoRecord[], unreadable: string[], existingPaths: Iterable<string>): Classification {
  const seen = new Set(existingPaths);
  const groups: RefusalGroups = { noVideo: [], overLimit: [], codec: [], emoji: [], unreadable: [] };
  const accepted: VideoRecord[] = [];
  for (const path of unreadable) if (!seen.has(path)) groups.unreadable.push(path);
  for (const r of records) {
    if (seen.has(r.original.path)) continue;
    seen.add(r.original.path);
    const g = refusalOf(r);
    if (g) groups[g].push(r.original.path);
    else accepted.push(r);
  }
  return { accepted, groups };
}

/** The message of an import with refused files; null when none was refused. */
export function importFailureMessage(groups: RefusalGroups): string | null {
  const parts = GROUP_HEADINGS.filter(([g]) => groups[g].length > 0).map(
    ([g, heading]) => heading + '\n' + groups[g].join(', ')
  );
  return parts.length ? '以下素材导入失败，原因：\n' + parts.join('\n') : null;
}

/**
 * The reduced ratio of a record's first video stream as it is displayed: a phone clip
 * stored 1920 × 1080 with a quarter turn is 9:16.
 */
export function ratioOf(r: VideoRecord): Ratio {
  const v = r.info.videoStreams[0];
  const { width, height } = displayedSize(v?.width ?? 0, v?.height ?? 0, v?.rawRotation);
  return reduceRatio(width, height);
}

function ratioLine(r: VideoRecord): string {
  return `${r.original.path} 的比例为 ${formatRatio(ratioOf(r))}`;
}

/**
 * The one-ratio rule: new videos must share the workspace's ratio (when it holds tasks),
 * else the first new video's. Answers the failure message, or null when they agree.
 */
export function ratioFailureMessage(workspaceRatio: Ratio | null, records: VideoRecord[]): string | null {
  if (records.length === 0) return null;
  if (workspaceRatio) {
    const off = records.filter((r) => !sameQuotient(ratioOf(r), workspaceRatio));
    if (!off.length) return null;
    return (
      `导入素材的比例，与已导入素材的比例不统一。已导入素材的比例均为${formatRatio(workspaceRatio)}。\n` +
      off.map(ratioLine).join('\n')
    );
  }
  const first = ratioOf(records[0]);
  const off = records.filter((r) => !sameQuotient(ratioOf(r), first));
  if (!off.length) return null;
  return '导入素材的比例不统一：\n' + [...off, records[0]].map(ratioLine).join('\n');
}

/** A task's name from its record: name and lower-case extension. */
export function recordFileName(r: VideoRecord): string {
  return r.original.name + r.original.ext.toLowerCase();
}

/**
 * The duplicate names of an import, in the order found: names of existing tasks, repeats
 * within the import, names the service has jobs for. Each name once.
 */
export function findDuplicateNames(existing: Iterable<string>, newNames: string[], inQueue: string[]): string[] {
  const taken = new Set(existing);
  const found: string[] = [];
  const add = (n: string) => {
    if (!found.includes(n)) found.push(n);
  };
  for (const n of newNames) if (taken.has(n)) add(n);
  const earlier = new Set<string>();
  for (const n of newNames) {
    if (earlier.has(n)) add(n);
    earlier.add(n);
  }
  const asked = new Set(newNames);
  for (const n of inQueue) if (asked.has(n)) add(n);
  return found;
}

/** The question about duplicate names, for the modal service. */
export function duplicateQuestion(names: string[]) {
  return {
    title: '检测到重名素材',
    content: names.join('\n') + '\n\n以上文件名已存在于任务队列或当前列表中，是否继续上传？',
    confirmText: '继续上传',
    cancelText: '取消'
  };
}

/**
 * The first of "a.mp4", "a (1).mp4", "a (2).mp4", … that is not taken; it is added to
 * the taken names.
 */
export function generateUniqueFileName(name: string, ext: string, taken: Set<string>): string {
  let candidate = name + ext;
  for (let i = 1; taken.has(candidate); i++) candidate = `${name} (${i})${ext}`;
  taken.add(candidate);
  return candidate;
}

export const DUPLICATE_CHECK_FAILED = '检查任务队列中的重名文件失败：';

export interface ImportPorts {
  listDeepFiles(paths: string[]): Promise<string[]>;
  probe(path: string): Promise<VideoRecord>;
  checkDuplicateFileNames(names: string[]): Promise<string[]>;
  confirm(question: ReturnType<typeof duplicateQuestion>): Promise<boolean>;
  progress: {
    open(): void;
    update(p: { name: string; count: number; totalCount: number }): void;
    close(): void;
  };
  newId(): string;
}

/**
 * Imports files and folders as tasks. Fails with a message (adding nothing) when a file
 * is refused, the ratios disagree or the duplicate check fails; a declined duplicate
 * question adds nothing either. Answers the tasks added.
 */
export async function importAssets(ws: SubtitleWorkspace, paths: string[], ports: ImportPorts): Promise<SubtitleTask[]> {
  const records: VideoRecord[] = [];
  const unreadable: string[] = [];
  ports.progress.open();
  try {
    const files = [...new Set(await ports.listDeepFiles(paths))];
    for (const [i, path] of files.entries()) {
      try {
        records.push(await ports.probe(path));
      } catch {
        unreadable.push(path);
      }
      ports.progress.update({ name: '正在导入', count: i + 1, totalCount: files.length });
    }
  } finally {
    ports.progress.close();
  }

  const { accepted, groups } = classifyImport(
    records,
    unreadable,
    ws.tasks.map((t) => t.asset.original.path)
  );
  const refused = importFailureMessage(groups);
  if (refused) throw new Error(refused);
  const ratioProblem = ratioFailureMessage(ws.tasks.length ? ws.ratio : null, accepted);
  if (ratioProblem) throw new Error(ratioProblem);
  if (accepted.length === 0) return [];

  const names = accepted.map(recordFileName);
  let inQueue: string[];
  try {
    inQueue = await ports.checkDuplicateFileNames(names);
  } catch (e) {
    throw new Error(DUPLICATE_CHECK_FAILED + (e instanceof Error ? e.message : String(e)));
  }
  const existing = ws.tasks.map((t) => t.fileName);
  const duplicates = findDuplicateNames(existing, names, inQueue);
  if (duplicates.length && !(await ports.confirm(duplicateQuestion(duplicates)))) return [];

  const taken = new Set([...existing, ...inQueue]);
  const added = accepted.map((r) =>
    newTask(ports.newId(), r, generateUniqueFileName(r.original.name, r.original.ext.toLowerCase(), taken), ratioOf(r))
  );
  if (ws.tasks.length === 0) ws.ratio = { ...added[0].ratio };
  ws.tasks = [...ws.tasks, ...added];
  if (!ws.currentTaskId) setCurrentTask(ws, ws.tasks[0].id);
  return added;
}
