// The page stores of the two compose workflows, and their wiring to the pages' frame. Each
// workflow has a task-table store and a workspace; its landing page puts fresh ones in
// place every time it opens, so nothing of an earlier visit survives.
import { get } from 'svelte/store';
import { commonBus } from '../../buses';
import { reportFailure } from '../../errors';
import { exportFolder, requireExportFolder } from '../../export/folder';
import { CHAPTER_DUB, FULL_DUB, nativeTextFiles, writeTaskTable, type ComposeTool } from '../../files/taskTable';
import { replaceRoute } from '../../kit/navigation';
import { invoke } from '../../native';
import { realClock } from '../../startup/clock';
import { exposeToAutomation } from '../../testing/exposed';
import { alerts } from '../../ui/alerts';
import { briefProgressDialog } from '../../ui/progress';
import { ChapterDubWorkspace } from './chapterDub.svelte';
import { FullDubWorkspace } from './fullDub.svelte';
import { loaderPorts, nativeCompose } from './loader';
import { platformRandom } from './random';
import { currentExportChoices, legacyJoinPorts, resolvePorts } from './resolveFrame';
import { TaskTableStore, type TableStorePorts } from './tableStore.svelte';
import type { WorkspacePorts } from './workspace.svelte';

function navigate(route: string): void {
  replaceRoute(route).catch(reportFailure);
}

function workspacePorts(): WorkspacePorts {
  return {
    loader: loaderPorts(),
    navigate,
    random: platformRandom,
    clock: realClock,
    exportFolder: () => get(exportFolder),
    requireExportFolder,
    writeTaskTable: (displayName, table, folder) => writeTaskTable(displayName, table, { folder }),
    confirm: (options) => alerts.confirm(options),
    openTable: (tool, path) => {
      pagesOf(tool).table.open(path).catch(reportFailure);
    }
  };
}

function tableStorePorts(): TableStorePorts {
  return {
    files: nativeTextFiles,
    // The media an opened task table names: each regular file alone is admitted, and
    // answered as there; a folder, any other kind of file, a system folder's file or a
    // missing one is refused by the native side and counts as missing.
    admitMedia: async (path) => (await invoke<boolean>('allow_file', { path }).catch(() => false)) === true,
    probeLength: async (path) => (await nativeCompose.probeMedia(path)).info.format.minDuration,
    navigate: (route) => replaceRoute(route).catch(reportFailure),
    taskListError: (failedPaths) => commonBus.emit('TaskListError', { _tag: 'TaskListError', failedPaths }),
    brief: briefProgressDialog,
    resolvePorts: () => resolvePorts(),
    exportChoices: currentExportChoices,
    legacyPorts: (save) => legacyJoinPorts(save),
    now: () => new Date(),
    reportFailure
  };
}

class WorkflowPages<W extends ChapterDubWorkspace | FullDubWorkspace> {
  table: TaskTableStore = $state.raw() as TaskTableStore;
  workspace: W = $state.raw() as W;

  constructor(
    private readonly tool: ComposeTool,
    private readonly makeWorkspace: () => W
  ) {
    this.renew();
  }

  #stop: (() => void) | null = null;

  /** Fresh stores (the landing page's opening); the old workspace stops watching and drawing. */
  renew(): void {
    this.workspace?.dispose();
    this.#stop?.();
    // Made in a root of their own: the landing page asks for them while it starts, and the
    // values derived inside them must go on following their state after that page is gone.
    this.#stop = $effect.root(() => {
      this.table = new TaskTableStore(this.tool, tableStorePorts());
      this.workspace = this.makeWorkspace();
    });
  }
}

export const chapterDubPages = new WorkflowPages(CHAPTER_DUB, () => new ChapterDubWorkspace(workspacePorts()));
export const fullDubPages = new WorkflowPages(FULL_DUB, () => new FullDubWorkspace(workspacePorts()));

export function pagesOf(tool: ComposeTool): WorkflowPages<ChapterDubWorkspace | FullDubWorkspace> {
  return tool === CHAPTER_DUB ? chapterDubPages : fullDubPages;
}

// The tests read how often a workspace drew its combinations ("<tool>:drawRuns").
for (const tool of [CHAPTER_DUB, FULL_DUB] as const) exposeToAutomation(`${tool}:drawRuns`, () => pagesOf(tool).workspace?.drawRuns ?? null);
