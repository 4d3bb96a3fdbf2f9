// The task-table store of a compose workflow: the opened table with the page's picks, its
// checks when opened (the other workflow's tables, missing media files), saving with the
// export times, the batch selection, the DaVinci Resolve commands and the legacy join.
import type { BriefProgress } from '../../buses';
import {
  distinctMediaPaths,
  FULL_DUB,
  isTableMediaPath,
  lengthlessOpenedText,
  lengthlessPaths,
  pickFirstUndelivered,
  readTaskTable,
  restoreLengths,
  saveTaskTable,
  stampDeliverTimes,
  timed,
  type ComposeTool,
  type TaskItem,
  type TaskTable,
  type TextFiles
} from '../../files/taskTable';
import { TOOL_INFO, type ComposeToolInfo } from './options';
import {
  buildResolveCommands,
  deliverVideo,
  TIMELINE_ROUTES,
  type ExportChoices,
  type LegacyJoinPorts,
  type ResolvePorts
} from './resolve';

export const NO_PATH_TEXT = 'Task list path is not set';
export const NOTHING_PICKED_TEXT = '请选择要导出的任务';

export interface TableStorePorts {
  files: TextFiles;
  /**
   * Admits one media file an opened table names to the pages' file access, that file alone
   * (the native side takes only a regular file, never a folder), and answers whether it is
   * there. Never rejects: a path that cannot be admitted counts as missing.
   */
  admitMedia(path: string): Promise<boolean>;
  /**
   * The length in seconds of an admitted media file as the prober reads it (its record's
   * `info.format.minDuration`, as a clip added now gets); rejects when it cannot be probed.
   */
  probeLength(path: string): Promise<number>;
  /** The cipher's pass phrase (the configured one when not given). */
  passPhrase?: string;
  /**
   * Goes to a route, replacing the current history entry; may answer when the route's page
   * has opened (the table's checks then report to that page).
   */
  navigate(route: string): void | Promise<void>;
  /** The import-failure dialog ("TaskListError") with the missing media files. */
  taskListError(failedPaths: string[]): void;
  brief: { open(): void; update(p: BriefProgress): void; close(): void };
  /** The automation's ports as they are at the start of a run (export folder, per-run folder). */
  resolvePorts(): ResolvePorts;
  exportChoices(): ExportChoices;
  legacyPorts(save: () => Promise<void>): LegacyJoinPorts;
  now(): Date;
  /** Failures of work nobody waits for (the save after the commands), and what the user must be told of an opened table. */
  reportFailure(err: unknown): void;
}

export interface TaskRow {
  /** 1-based position in the table. */
  index: number;
  picked: boolean;
  deliverTime: string | null;
}

function emptyTable(tool: ComposeTool): TaskTable {
  return { tool, ratio: { w: 9, h: 16 }, items: [] };
}

export class TaskTableStore {
  readonly info: ComposeToolInfo;
  path = $state('');
  /** The items are plain objects (never proxied: a table may hold thousands of long sequences). */
  content: TaskTable = $state.raw(emptyTable(FULL_DUB));
  /** The console commands of the last automation run. */
  commands: string[] = $state.raw([]);
  /** How many picked items of the last automation run got no timeline. */
  failedCount = $state(0);
  #revision = $state(0);
  readonly #ports: TableStorePorts;

  constructor(tool: ComposeTool, ports: TableStorePorts) {
    this.info = TOOL_INFO[tool];
    this.#ports = ports;
    this.content = emptyTable(tool);
  }

  /** What the page's table shows, one row per item. */
  readonly rows: TaskRow[] = $derived.by(() => {
    void this.#revision;
    return this.content.items.map((item, i) => ({ index: i + 1, picked: !!item.picked, deliverTime: item.deliverTime }));
  });
  readonly pickedCount = $derived(this.rows.reduce((n, r) => n + (r.picked ? 1 : 0), 0));

  #changed(): void {
    this.#revision++;
  }

  get #io() {
    return { files: this.#ports.files, passPhrase: this.#ports.passPhrase };
  }

  /**
   * Opens a table file: it is read and checked first, so that a file that cannot be read,
   * is no task table, belongs to the other workflow or has a ratio the export cannot render
   * leaves the user where they are; a table in order opens on the workflow's task-table page
   * (replacing the history entry), which then checks its media files.
   */
  async open(path: string): Promise<void> {
    const table = await readTaskTable(path, this.info.tool, this.#io);
    this.path = path;
    // The media check reports to the task-table page: it runs once that page has opened.
    await this.#ports.navigate(this.info.tableRoute);
    await this.#take(table);
  }

  /**
   * Reads and checks the file: a table of the other workflow is refused; when media files it
   * names are missing, the import-failure dialog lists them and the table is not taken. Clips
   * stored without a length get it from the prober; those that still have none are named to
   * the user, and an export of an item holding one is refused.
   */
  async load(): Promise<void> {
    if (!this.path) throw new Error(NO_PATH_TEXT);
    await this.#take(await readTaskTable(this.path, this.info.tool, this.#io));
  }

  async #take(table: TaskTable): Promise<void> {
    const tool = this.info.tool;
    if (tool === FULL_DUB) this.content = { ...this.content, ratio: table.ratio };
    const missing: string[] = [];
    // Only now, with the table opened and checked, are its media files admitted: each one
    // alone, and only a path that can name a media file; anything else counts as missing.
    await timed('media check', async () => {
      for (const p of distinctMediaPaths(table.items, tool))
        if (!isTableMediaPath(p) || !(await this.#ports.admitMedia(p).catch(() => false))) missing.push(p);
    });
    if (missing.length > 0) {
      this.#ports.taskListError(missing);
      return;
    }
    const lengthless = await timed('length check', () => this.#restoreLengths(table));
    this.content = table;
    // The table opens: its other items can be exported; those with these clips are refused.
    if (lengthless.length > 0) this.#ports.reportFailure(new Error(lengthlessOpenedText(lengthless)));
  }

  // Clips stored without a length (Matroska and WebM files of tables written before their
  // length was read) get it again from the prober, as a clip added now would; answers the
  // files that still have none.
  async #restoreLengths(table: TaskTable): Promise<string[]> {
    const paths = lengthlessPaths(table.items);
    if (paths.length === 0) return [];
    const lengths = new Map<string, number>();
    for (const p of paths) {
      const length = await this.#ports.probeLength(p).catch(() => 0);
      if (Number.isFinite(length) && length > 0) lengths.set(p, length);
    }
    restoreLengths(table.items, lengths);
    return paths.filter((p) => !lengths.has(p));
  }

  setPicked(index: number, picked: boolean): void {
    const item = this.content.items[index - 1];
    if (!item) return;
    item.picked = picked;
    this.#changed();
  }

  toggle(index: number): void {
    this.setPicked(index, !this.content.items[index - 1]?.picked);
  }

  /** Clears every pick, then picks the first `count` (rounded) items not exported yet. */
  pickFirst(count: number): void {
    pickFirstUndelivered(this.content.items, count);
    this.#changed();
  }

  pickedItems(): TaskItem[] {
    return this.content.items.filter((i) => i.picked);
  }

  /**
   * Writes the table back to its file: items without an export time get the current time
   * when `delivered` says so (by default: when picked), else null; every pick is cleared.
   */
  async save(delivered: (item: TaskItem) => boolean = (item) => !!item.picked): Promise<void> {
    if (!this.path) throw new Error(NO_PATH_TEXT);
    const items = this.content.items;
    stampDeliverTimes(items, delivered, this.#ports.now());
    for (const item of items) delete item.picked;
    this.#changed();
    await saveTaskTable(this.path, this.content, this.#io);
  }

  /**
   * The DaVinci Resolve commands of the picked items. Answers false when the run ended at
   * the export-folder check (nothing changed). Otherwise keeps the commands and saves the
   * table without waiting: only items whose timeline was written count as exported.
   */
  async makeCommands(twoStep: boolean): Promise<boolean> {
    const picked = this.pickedItems();
    const tool = this.info.tool;
    const brief = this.#ports.brief;
    brief.open();
    let run;
    try {
      run = await buildResolveCommands(
        {
          displayName: this.info.displayName,
          route: TIMELINE_ROUTES[tool],
          items: picked,
          mediaPaths: distinctMediaPaths(picked, tool),
          settings: this.#ports.exportChoices(),
          ratio: this.content.ratio,
          twoStep,
          onProgress: (n) => brief.update({ name: '正在导出', count: n, totalCount: picked.length })
        },
        this.#ports.resolvePorts()
      );
    } finally {
      brief.close();
    }
    if (!run) return false;
    this.commands = run.commands;
    this.failedCount = run.failedCount;
    const exported = new Set(run.exported.map((i) => picked[i]));
    this.save((item) => exported.has(item)).catch((err) => this.#ports.reportFailure(err));
    return true;
  }

  /** The legacy join of the picked items (per-chapter tables); the table is saved once delivered. */
  deliverVideo(): Promise<boolean> {
    return deliverVideo(this.pickedItems(), this.#ports.legacyPorts(() => this.save()));
  }
}
