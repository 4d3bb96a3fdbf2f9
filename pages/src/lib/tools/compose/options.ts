// The option lists, display names and fixed texts of the compose pages: chapter modes of
// both workflows, voice-over and music handling, transitions, the task-table page's export
// kinds, and each workflow's routes and names.
import { CHAPTER_DUB, FULL_DUB, type ComposeTool, type TransitionType } from '../../files/taskTable';
import { toolCatalogue } from '../../frame/catalogue';
import type { RadioOption } from '../../kit/RadioGroup.svelte';
import type { ChapterMode, FullDubMode, HandleVideoMode, TrimVideoMode } from './engine';

export interface Option<V extends string | number = string> {
  value: V;
  name: string;
  description?: string;
}

/** The per-chapter workflow's chapter modes, in the order the page shows them. */
export const CHAPTER_DUB_MODES: ReadonlyArray<Option<ChapterMode>> = [
  { value: 'one-to-many', name: '一个配音多个视频' },
  { value: 'filler', name: '为配音填充画面' },
  { value: 'story-loop', name: '为配音循环情节' },
  { value: 'fixed-count', name: '无配音 固定素材数' },
  { value: 'min-duration', name: '无配音 至少x秒' }
];

/** The whole-dub workflow's chapter modes. */
export const FULL_DUB_MODES: ReadonlyArray<Option<FullDubMode>> = [
  { value: 'filler', name: '为配音填充画面' },
  { value: 'fixed-count', name: '固定素材数' },
  { value: 'min-duration', name: '至少x秒' }
];

/** How the videos meet the voice-over's length. */
export const HANDLE_VIDEO_OPTIONS: ReadonlyArray<Option<HandleVideoMode>> = [
  { value: 'trim', name: '剪切视频时长' },
  { value: 'change-speed', name: '改变视频速度' }
];

/** Which end of the videos is cut: long names for the panes, short ones for the overview table. */
export const TRIM_OPTIONS: ReadonlyArray<Option<TrimVideoMode>> = [
  { value: 'trim-start', name: '剪掉视频头部，对齐配音时长' },
  { value: 'trim-both', name: '视频头尾各剪掉一半，对齐配音时长' },
  { value: 'trim-end', name: '剪掉视频尾部，对齐配音时长' }
];
export const TRIM_SHORT_OPTIONS: ReadonlyArray<Option<TrimVideoMode>> = [
  { value: 'trim-start', name: '去头' },
  { value: 'trim-both', name: '去头尾' },
  { value: 'trim-end', name: '去尾' }
];

export const BGM_MODE_OPTIONS: ReadonlyArray<Option<'loop' | 'pick-next'>> = [
  { value: 'loop', name: '循环播放该背景音乐' },
  { value: 'pick-next', name: '再随机选取一个背景音乐' }
];

/** How often one voice-over may be used (the dub library's usage count). */
export const DUB_USAGE_OPTIONS: ReadonlyArray<Option<number>> = [
  { value: 1, name: '每个配音只用一次' },
  { value: 1000, name: '允许重复使用' }
];

/** How a story-loop chapter meets the voice-over: long names for the pane, short for the table. */
export const STORY_LOOP_OPTIONS: ReadonlyArray<Option<HandleVideoMode>> = [
  { value: 'trim', name: '以正常速度循环，直到视频填满音频，然后剪切视频结尾' },
  { value: 'change-speed', name: '循环特定轮次，对视频整体变速，使其与音频时长一致' }
];
export const STORY_LOOP_SHORT_OPTIONS: ReadonlyArray<Option<HandleVideoMode>> = [
  { value: 'trim', name: '正常速度循环' },
  { value: 'change-speed', name: '循环特定轮次' }
];

/** The transitions a chapter can use, with their display names. */
export const TRANSITION_OPTIONS: ReadonlyArray<Option<Exclude<TransitionType, 'None'>>> = [
  { value: 'Cross Dissolve', name: '交叉叠化' },
  { value: 'Additive Dissolve', name: '加亮叠化' },
  { value: 'Blur Dissolve', name: '模糊叠化' },
  { value: 'Oval Iris', name: '椭圆展开' }
];

/** A transition's display name; "无" for "None" and any unknown value. */
export function transitionName(type: string): string {
  return TRANSITION_OPTIONS.find((o) => o.value === type)?.name ?? '无';
}

/** Options as radio options (values as texts). */
export function radioOptions(options: ReadonlyArray<Option<string | number>>): RadioOption[] {
  return options.map((o) => ({ value: String(o.value), name: o.name, description: o.description }));
}

// ---- the task-table page ----

export type ExportKind = 'single_command' | 'split_command' | 'video';

export const EXPORT_KINDS: ReadonlyArray<Option<ExportKind>> = [
  { value: 'single_command', name: '直接导出视频', description: '一键导出视频，稳定、快速、画质好，需配合DaVinci Resolve。' },
  { value: 'split_command', name: '预览、编辑并导出', description: '导入DaVinci Resolve预览、手动编辑，满意后一键导出视频。' },
  { value: 'video', name: '导出视频（旧版）', description: '效果不佳，建议使用「直接导出视频」。将于2026年4月1日下线。' }
];

/** The task-table explanation: the help text of the landing and task-table pages. */
export const TASK_TABLE_HELP = [
  '任务表记录了批量生成的作品。',
  '只需导入一次素材，即可生成大量任务数据，存储在任务表中。需要生成视频时，只需读取任务表，任意选片导出。',
  '同一个任务表中的作品，内容不会重复。',
  '在某个任务表彻底使用完毕前，请勿删除、移动、替换、重命名素材本体，请勿断开素材所在移动硬盘或NAS。'
] as const;

// ---- the two workflows ----

export interface ComposeToolInfo {
  tool: ComposeTool;
  /** The catalogue's display name; also the start of the task tables' file names. */
  displayName: string;
  landingRoute: string;
  workspaceRoute: string;
  tableRoute: string;
}

function toolInfo(tool: ComposeTool, catalogueId: string): ComposeToolInfo {
  const entry = toolCatalogue.find((t) => t.id === catalogueId);
  if (!entry) throw new Error(`the tool catalogue has no ${catalogueId}`);
  return {
    tool,
    displayName: entry.name,
    landingRoute: entry.path,
    workspaceRoute: entry.path + '/workspace',
    tableRoute: entry.path + '/table'
  };
}

/** 章节混剪 at "/compose/strict". */
export const CHAPTER_DUB_INFO = toolInfo(CHAPTER_DUB, 'concat_random');
/** 整段配音混剪 at "/compose/loose". */
export const FULL_DUB_INFO = toolInfo(FULL_DUB, 'workflow_derivative');

export const TOOL_INFO: Record<ComposeTool, ComposeToolInfo> = { [CHAPTER_DUB]: CHAPTER_DUB_INFO, [FULL_DUB]: FULL_DUB_INFO };
