// The subtitle-removal tool's state while its pages are open: the workspace (tasks, the
// current task and the areas being edited), the current task's video, and the operations
// the pages call. The tool's layout makes a fresh store each time it opens; the template
// list lives for the application's run.
import { getContext, setContext } from 'svelte';
import { convertFileSrc } from '../../native';
import { playMedia, releaseMediaElement, stopMedia } from '../../kit/player/media';
import { SerialQueue } from '../../kit/frame/queue';
import { alerts } from '../../ui/alerts';
import { briefProgressDialog } from '../../ui/progress';
import type { Rect } from './areas';
import { subtitleClient } from './account';
import type { SubtitleClient } from './client';
import { importAssets, type ImportPorts } from './importing';
import { listDeepFiles, newId, probeMedia, readLocalFile } from './native';
import { createJobs } from './submission';
import {
  createTemplateList,
  deleteTemplate,
  deleteTemplateQuestion,
  loadTemplates,
  renameTemplate,
  saveTemplate,
  type TemplateList
} from './templates';
import type { ServiceId, SubtitleTemplate } from './types';
import {
  applyTemplate,
  applyTemplateToAll,
  applyToAllReport,
  changeAreaCount,
  createWorkspace,
  currentTask,
  deleteTask,
  forgetDeletedTemplate,
  getActiveAreas,
  ratioMismatchText,
  setCurrentTask,
  settleArea,
  videoLoaded,
  type SubtitleTask,
  type SubtitleWorkspace
} from './workspace';

/** The user's templates, kept for the whole run of the application. */
export const subtitleTemplates: TemplateList = $state(createTemplateList());

type Alerts = Pick<typeof alerts, 'confirm' | 'success' | 'error'>;

export interface SubtitlePorts {
  client: SubtitleClient;
  listDeepFiles(paths: string[]): Promise<string[]>;
  probe: ImportPorts['probe'];
  readFile(path: string): Promise<Blob>;
  alerts: Alerts;
  briefProgress: ImportPorts['progress'];
  newId(): string;
  /** The local-file address of a path (the video element's source). */
  toSrc(path: string): string;
  createVideo(): HTMLVideoElement;
}

function defaultPorts(): SubtitlePorts {
  return {
    client: subtitleClient(),
    listDeepFiles,
    probe: probeMedia,
    readFile: readLocalFile,
    alerts,
    briefProgress: briefProgressDialog,
    newId,
    toSrc: convertFileSrc,
    createVideo: () => document.createElement('video')
  };
}

export class SubtitleStore {
  ws: SubtitleWorkspace = $state(createWorkspace());
  /** The element that plays the current task (the editor draws its pictures). */
  videoElement: HTMLVideoElement | null = $state.raw(null);
  /** The current video could not be loaded by the web view. */
  videoFailed = $state(false);
  paused = $state(true);
  currentTime = $state(0);

  readonly ports: SubtitlePorts;
  readonly templates: TemplateList;
  readonly #imports = new SerialQueue();
  #videoTaskId: string | null = null;

  constructor(ports: Partial<SubtitlePorts> = {}, templates: TemplateList = subtitleTemplates) {
    this.ports = { ...defaultPorts(), ...ports };
    this.templates = templates;
  }

  get tasks(): SubtitleTask[] {
    return this.ws.tasks;
  }

  get currentTask(): SubtitleTask | null {
    return currentTask(this.ws);
  }

  /** Imports files and folders; an import that arrives while another runs waits for it. */
  importAssets(paths: string[]): Promise<SubtitleTask[]> {
    return this.#imports.run(async () => {
      try {
        return await importAssets(this.ws, paths, {
          listDeepFiles: this.ports.listDeepFiles,
          probe: this.ports.probe,
          checkDuplicateFileNames: (names) => this.ports.client.checkDuplicateFileNames(names),
          confirm: (question) => this.ports.alerts.confirm(question),
          progress: this.ports.briefProgress,
          newId: this.ports.newId
        });
      } finally {
        this.#followCurrentTask();
      }
    });
  }

  setCurrentTask(id: string): void {
    setCurrentTask(this.ws, id);
    this.#loadVideo();
  }

  deleteTask(id: string): void {
    deleteTask(this.ws, id);
    this.#followCurrentTask();
  }

  changeAreaCount(count: number): void {
    changeAreaCount(this.ws, count);
  }

  /** The end of a drag or resize: answers where the rectangle is put. */
  settleArea(index: 0 | 1, rect: Rect): Rect {
    return settleArea(this.ws, index, rect);
  }

  /** Applies a template to the current task, unless its ratio differs. */
  applyTemplate(t: SubtitleTemplate): void {
    const task = this.currentTask;
    if (!task) return;
    const mismatch = ratioMismatchText(task.ratio, t.ratio);
    if (mismatch) {
      void this.ports.alerts.error({ title: '比例不匹配', content: mismatch });
      return;
    }
    applyTemplate(this.ws, t.id, t.areas);
  }

  /** Applies a template to every task of its ratio and reports what it did. */
  applyTemplateToAll(t: SubtitleTemplate): void {
    const report = applyToAllReport(applyTemplateToAll(this.ws, t.id, t.areas, t.ratio));
    const show = report.ok ? this.ports.alerts.success : this.ports.alerts.error;
    void show({ title: report.title, content: report.text });
  }

  /** Fetches the templates unless they were; a failure shows its dialog (tried again next time). */
  async loadTemplates(): Promise<void> {
    if (this.templates.loaded) return;
    try {
      await loadTemplates(this.templates, this.ports.client);
    } catch (e) {
      void this.ports.alerts.error({ title: '加载模板失败', content: messageOf(e) });
    }
  }

  /** Saves the current task's areas as a template, which the task then follows. */
  async saveTemplate(name: string): Promise<SubtitleTemplate> {
    const task = this.currentTask;
    if (!task) throw new Error('no current task');
    const created = await saveTemplate(this.templates, this.ports.client, {
      name,
      ratio: { ...task.ratio },
      areas: getActiveAreas(this.ws)
    });
    task.templateId = created.id;
    return created;
  }

  /** Renames remotely, then in the list; a failure shows its dialog. */
  async renameTemplate(id: ServiceId, name: string): Promise<void> {
    try {
      await renameTemplate(this.templates, this.ports.client, id, name);
    } catch (e) {
      void this.ports.alerts.error({ title: '重命名模板失败', content: messageOf(e) });
    }
  }

  /** Deletes a template after a question; a failure shows its dialog. */
  async deleteTemplate(id: ServiceId): Promise<void> {
    const question = deleteTemplateQuestion(this.templates, id);
    if (!(await this.ports.alerts.confirm({ title: '删除模板', content: question }))) return;
    try {
      await deleteTemplate(this.templates, this.ports.client, id);
      forgetDeletedTemplate(this.ws, id);
    } catch (e) {
      void this.ports.alerts.error({ title: '删除模板失败', content: messageOf(e) });
    }
  }

  /** Uploads every task and creates its job; the tasks whose job exists leave the list. */
  async createJobs(): Promise<number> {
    try {
      return await createJobs(this.ws, {
        client: this.ports.client,
        readFile: this.ports.readFile,
        progress: this.ports.briefProgress
      });
    } finally {
      this.#followCurrentTask();
    }
  }

  /** Builds the video of the current task again (the editor was shown anew). */
  reloadCurrentVideo(): void {
    if (this.ws.currentTaskId) this.setCurrentTask(this.ws.currentTaskId);
  }

  play(): void {
    playMedia(this.videoElement, () => (this.paused = true));
  }

  pause(): void {
    this.videoElement?.pause();
  }

  stop(): void {
    if (!stopMedia(this.videoElement)) return;
    this.currentTime = 0;
    this.paused = true;
  }

  /** Lets the video go (the tool is left). */
  dispose(): void {
    const old = this.videoElement;
    this.videoElement = null;
    this.#videoTaskId = null;
    releaseMediaElement(old);
  }

  // Operations that may have changed the current task (or made it current again, which
  // forgets the video's size) load its video anew.
  #followCurrentTask(): void {
    if (this.ws.currentTaskId !== this.#videoTaskId || this.ws.videoPos.width === 0) this.#loadVideo();
  }

  // A new element for the current task's file; once its size is known the empty areas get
  // their defaults and the editor places its rectangles.
  #loadVideo(): void {
    const old = this.videoElement;
    const task = this.currentTask;
    this.paused = true;
    this.currentTime = 0;
    this.videoFailed = false;
    this.#videoTaskId = task?.id ?? null;
    if (!task) {
      this.videoElement = null;
      releaseMediaElement(old);
      return;
    }
    const video = this.ports.createVideo();
    video.crossOrigin = 'anonymous';
    video.preload = 'auto';
    video.addEventListener('loadedmetadata', () => {
      if (this.videoElement !== video) return;
      video.currentTime = 0;
      videoLoaded(this.ws, video.videoWidth, video.videoHeight);
    });
    video.addEventListener('error', () => {
      if (this.videoElement === video) this.videoFailed = true;
    });
    video.addEventListener('play', () => {
      if (this.videoElement === video) this.paused = false;
    });
    video.addEventListener('pause', () => {
      if (this.videoElement === video) this.paused = true;
    });
    video.src = this.ports.toSrc(task.asset.original.path);
    this.videoElement = video;
    releaseMediaElement(old);
  }
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const KEY = Symbol('subtitle-store');

/** The tool's layout: a fresh store for this opening of the tool. */
export function provideSubtitleStore(store: SubtitleStore): SubtitleStore {
  return setContext(KEY, store);
}

/** The pages under the tool's layout: the layout's store. */
export function useSubtitleStore(): SubtitleStore {
  const store = getContext<SubtitleStore | undefined>(KEY);
  if (!store) throw new Error('no subtitle store: the page is not under the tool layout');
  return store;
}
