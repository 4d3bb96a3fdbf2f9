// The part of a compose workspace that both workflows share: the reactive libraries, the
// chapter list with its values for all chapters, the variant settings, the folder
// operations, drawing the chapters' combinations again while the user types (at most once
// per 100 ms), and writing the task table.
import type { MediaNotation } from '../../files/notation';
import { timed, type ComposeTool, type Sequence, type TaskTable } from '../../files/taskTable';
import { parseRatio } from '../../kit/ratio';
import type { Clock } from '../../startup/clock';
import type { AlertOptions } from '../../ui/alerts';
import { commonValue, minComboNames, ZOOM_TEXT, zoomProblem } from './editor';
import { defaultTransition, defaultVariantConfig, START_MIN_DURATION, START_USAGE_COUNT, type DubConfig } from './engine';
import {
  bgmTotalDuration,
  newBgmLibrary,
  newDubLibrary,
  type BgmConfig,
  type BgmLibrary,
  type ComposeWorkspaceState,
  type DubLibrary,
  type FolderLoading,
  type LoaderPorts
} from './loader';
import type { ComposeToolInfo } from './options';
import type { Random } from './random';
import { Throttle } from './redraw';

export const DELIVERED_QUESTION =
  '已成功导出任务表（mrvtl文件），请妥善保管，以便未来选片。下次选片导出请打开本任务表，无需重新选择工作文件夹。任务表消耗完毕前，请勿删除、替换、重命名素材，请勿断开素材所在移动硬盘或NAS。是否立即选片导出？';
export const LEAVE_QUESTION = '返回后，将重置章节与参数，确定返回？';

// ---- libraries ----

/** A voice-over library whose assets and settings the pages follow. */
export class DubLibraryState implements DubLibrary {
  assets: MediaNotation[] = $state.raw([]);
  config: DubConfig = $state(newDubLibrary().config);
}

/** The background-music library whose assets, settings and progress the pages follow. */
export class BgmLibraryState implements BgmLibrary {
  assets: MediaNotation[] = $state.raw([]);
  config: BgmConfig = $state(newBgmLibrary().config);
  syncProgress = $state(0);
  readonly totalDuration = $derived(bgmTotalDuration(this));
}

// ---- chapters ----

/** The messages beside a chapter's fields whose values keep combinations from being drawn. */
export interface FieldProblems {
  pick: string;
  minDuration: string;
  round: string;
}

/**
 * What both workflows' chapters hold. `combos` is drawn again (by the workspace, throttled)
 * whenever `drawInputs` changes; while a field of the mode holds no usable value the chapter
 * has no combinations and `problems` says why beside the field.
 */
export abstract class ComposeChapter<M extends string, K> {
  readonly name: string;
  readonly path: string;
  mode: M = $state() as M;
  videoAssets: MediaNotation[] = $state.raw([]);
  videoUsageCount = $state(START_USAGE_COUNT);
  muteVideo = $state(false);
  transition = $state(defaultTransition());
  syncProgress = $state(0);
  pickVideoCount: number | null = $state(1);
  minDuration: number | null = $state(START_MIN_DURATION);
  /** Shared read-only values: never changed once drawn. */
  combos: readonly K[] = $state.raw([]);
  #drawnFor: unknown = null;

  constructor(name: string, path: string, mode: M) {
    this.name = name;
    this.path = path;
    this.mode = mode;
  }

  /** Messages beside the fields of the current mode (empty texts when all is well). */
  abstract readonly problems: FieldProblems;
  /** Every value drawing reads: a new object whenever one of them changes. */
  abstract readonly drawInputs: object;
  protected abstract draw(random: Random): K[];
  abstract switchMode(mode: M): Promise<void>;

  /** Draws the combinations anew if an input changed since the last draw; answers whether it did. */
  redraw(random: Random): boolean {
    const inputs = this.drawInputs;
    if (inputs === this.#drawnFor) return false;
    this.#drawnFor = inputs;
    const p = this.problems;
    this.combos = p.pick || p.minDuration || p.round ? [] : this.draw(random);
    return true;
  }
}

/** Where a chapter's counts are shown: `min` marks the fewest combinations; `list` the chapter list (else the table). */
export interface CountPlace {
  min: boolean;
  list: boolean;
}

/** The chapter list of a workspace, with the values and actions of the overview's header row. */
export class ChapterManager<C extends ComposeChapter<string, unknown>> {
  chapters: C[] = $state.raw([]);
  current: C | null = $state.raw(null);
  /** Every chapter drops its videos' sound (true for none). */
  readonly muteAll = $derived(this.chapters.every((c) => c.muteVideo));
  /** The mode of all chapters, or null when they differ or there are none. */
  readonly allMode: string | null = $derived(commonValue<C, string | null>(this.chapters, (c) => c.mode, null));
  readonly allVideoUsageCount = $derived(commonValue(this.chapters, (c) => c.videoUsageCount, 50));
  readonly allPickVideoCount = 1;
  readonly allMinDuration = $derived(commonValue<C, number | null>(this.chapters, (c) => c.minDuration, 10));

  toggleMuteAll(): void {
    const mute = !this.muteAll;
    for (const c of this.chapters) c.muteVideo = mute;
  }

  /** Switches every chapter at once and waits until all have finished. */
  async setAllMode(mode: C['mode']): Promise<void> {
    await Promise.all(this.chapters.map((c) => c.switchMode(mode)));
  }

  setAllVideoUsageCount(n: number): void {
    for (const c of this.chapters) c.videoUsageCount = n;
  }

  setAllPickVideoCount(n: number | null): void {
    for (const c of this.chapters) c.pickVideoCount = n;
  }

  setAllMinDuration(n: number | null): void {
    for (const c of this.chapters) c.minDuration = n;
  }
}

// ---- the workspace ----

export interface WorkspacePorts {
  loader: LoaderPorts;
  /** Goes to a route, replacing the current history entry. */
  navigate(route: string): void;
  random: Random;
  clock: Clock;
  /** The export folder ("" when none is chosen). */
  exportFolder(): string;
  /** Fails with the user's message when the folder is not set or missing. */
  requireExportFolder(folder: string): Promise<void>;
  /** Writes a new task table into the folder; answers its path. */
  writeTaskTable(displayName: string, table: TaskTable, folder: string): Promise<string>;
  confirm(options: AlertOptions): Promise<boolean>;
  /** Opens a written task table on the workflow's task-table page. */
  openTable(tool: ComposeTool, path: string): void;
}

export abstract class ComposeWorkspace<C extends ComposeChapter<string, unknown>> implements ComposeWorkspaceState<C> {
  readonly info: ComposeToolInfo;
  readonly bgm = new BgmLibraryState();
  readonly chapterManager = new ChapterManager<C>();
  watchers: Array<() => void> = [];
  ratioName = $state('9:16');
  readonly ratio = $derived(parseRatio(this.ratioName));
  variantConfig = $state(defaultVariantConfig());
  /** The task-table items of the last build (not followed by the page: only counted). */
  sequenceNotations: Sequence[] = [];
  readonly minComboChapterNames = $derived(minComboNames(this.chapterManager.chapters));
  /** How many times the chapters' combinations were drawn (the typing benchmark reads it). */
  drawRuns = 0;

  protected readonly ports: WorkspacePorts;
  protected abstract readonly folder: FolderLoading;
  readonly #throttle: Throttle;
  readonly #stopFollowing: () => void;

  constructor(info: ComposeToolInfo, ports: WorkspacePorts) {
    this.info = info;
    this.ports = ports;
    this.#throttle = new Throttle(() => this.#redrawAll(), ports.clock);
    this.#stopFollowing = $effect.root(() => {
      $effect(() => {
        for (const c of this.chapterManager.chapters) void c.drawInputs;
        this.#throttle.request();
      });
    });
  }

  get chapters(): C[] {
    return this.chapterManager.chapters;
  }
  set chapters(list: C[]) {
    this.chapterManager.chapters = list;
  }
  get currentChapter(): C | null {
    return this.chapterManager.current;
  }
  set currentChapter(c: C | null) {
    this.chapterManager.current = c;
  }

  #redrawAll(): void {
    let drew = false;
    for (const c of this.chapterManager.chapters) drew = c.redraw(this.ports.random) || drew;
    if (drew) this.drawRuns++;
  }

  /** Draws now whatever changed since the last draw (before checks read the combinations). */
  flushDraws(): void {
    this.#redrawAll();
  }

  activateWorkingFolder(folder: string): Promise<void> {
    return this.folder.activateWorkingFolder(folder);
  }
  loadWorkingFolder(folder: string): Promise<void> {
    return this.folder.loadWorkingFolder(folder);
  }
  watchWorkingFolder(folder: string): Promise<void> {
    return this.folder.watchWorkingFolder(folder);
  }
  watchBGMFolder(folder: string): Promise<void> {
    return this.folder.watchBGMFolder(folder);
  }
  unwatchAll(): void {
    this.folder.unwatchAll();
  }
  /** A music folder dropped on the music pane: read and watched, unless one is watched already. */
  dropBgmFolder(paths: readonly string[]): Promise<void> {
    return this.folder.dropBgmFolder(paths);
  }

  /** The workflow's checks; they end by building `sequenceNotations`. */
  abstract checkDeliverTable(): void;
  /** A new random build of the variants (fails when none results). */
  protected abstract buildSequences(): Sequence[];

  /**
   * The export: the export folder must exist and the enlargement range lie within 100 % to
   * 400 %; the variants are drawn anew and written as a new task table; "现在导出" opens it
   * on the task-table page. Answers the table's path.
   */
  async deliverTable(): Promise<string> {
    const folder = this.ports.exportFolder();
    await this.ports.requireExportFolder(folder);
    const { minPercentage, maxPercentage } = this.variantConfig.zoom;
    if (zoomProblem(minPercentage, maxPercentage)) throw new Error(ZOOM_TEXT);
    this.flushDraws();
    this.sequenceNotations = await timed('draw', () => this.buildSequences());
    const table: TaskTable = {
      tool: this.info.tool,
      ratio: { w: this.ratio.w, h: this.ratio.h },
      items: this.sequenceNotations.map((sequence) => ({ sequence, deliverTime: null }))
    };
    const path = await this.ports.writeTaskTable(this.info.displayName, table, folder);
    if (await this.ports.confirm({ title: DELIVERED_QUESTION, confirmText: '现在导出', cancelText: '以后导出' }))
      this.ports.openTable(this.info.tool, path);
    return path;
  }

  /** Ends the watches and the drawing; the workspace is not used again. */
  dispose(): void {
    this.unwatchAll();
    this.#throttle.dispose();
    this.#stopFollowing();
  }
}
