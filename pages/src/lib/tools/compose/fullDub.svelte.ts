// The whole-dub workflow (整段配音混剪): chapters that fill the length of one voice-over per
// variant, the voice-over start chapter with the chapters before it, the export checks and
// the build of the variants.
import type { FullDubSequence } from '../../files/taskTable';
import { checkFullDubDeliver } from './checks';
import { minDurationProblem, pickCountProblem } from './editor';
import {
  buildFullDubSequences,
  fullDubChapterCombos,
  videoHandlingOf,
  type Combination,
  type FullDubChapterSnapshot,
  type FullDubMode
} from './engine';
import { createFolderLoading, fullDubWorkflow, type FullDubChapterState } from './loader';
import { CHAPTER_DUB_INFO, FULL_DUB_INFO, FULL_DUB_MODES } from './options';
import type { Random } from './random';
import { ComposeChapter, ComposeWorkspace, DubLibraryState, type FieldProblems, type WorkspacePorts } from './workspace.svelte';

const MODES = new Set<string>(FULL_DUB_MODES.map((m) => m.value));

export class FullDubChapter extends ComposeChapter<FullDubMode, Combination> implements FullDubChapterState {
  /** The chapter plays before the voice-over and the music start. */
  beforeDub = $state(false);

  constructor(name: string, path: string, beforeDub: boolean) {
    super(name, path, 'filler');
    this.beforeDub = beforeDub;
  }

  /** A filler chapter from the start chapter on has its videos drawn only when the variants are built. */
  readonly isDeterministic = $derived(this.beforeDub || this.mode !== 'filler');

  readonly problems: FieldProblems = $derived.by(() => {
    const picks = this.beforeDub || this.mode === 'fixed-count';
    return {
      pick: picks ? pickCountProblem(this.pickVideoCount, this.videoAssets.length) : '',
      minDuration: !this.beforeDub && this.mode === 'min-duration' ? minDurationProblem(this.minDuration) : '',
      round: ''
    };
  });

  readonly drawInputs = $derived({
    mode: this.mode,
    videos: this.videoAssets,
    usage: this.videoUsageCount,
    pick: this.pickVideoCount,
    minDuration: this.minDuration,
    beforeDub: this.beforeDub
  });

  protected draw(random: Random): Combination[] {
    return fullDubChapterCombos(random, this);
  }

  /** Takes another mode; nothing is reset and the folder is not read again. */
  async switchMode(mode: FullDubMode): Promise<void> {
    if (mode === this.mode) return;
    if (!MODES.has(mode)) throw new Error('Unknown chapter mode: ' + mode);
    this.mode = mode;
  }

  /** The chapter's values as the variant builder takes them. */
  clone(): FullDubChapterSnapshot {
    return {
      mode: this.mode,
      name: this.name,
      assets: this.videoAssets,
      videoUsageCount: this.videoUsageCount,
      combos: this.combos,
      pickVideoCount: this.pickVideoCount,
      minDuration: this.minDuration,
      muteVideo: this.muteVideo,
      transition: $state.snapshot(this.transition)
    };
  }
}

export class FullDubWorkspace extends ComposeWorkspace<FullDubChapter> {
  /** The working folder's own audio files: the voice-overs; `config.startChapter` is where they start. */
  readonly dub = new DubLibraryState();
  dubSyncProgress = $state(0);

  protected readonly folder = createFolderLoading(
    this,
    fullDubWorkflow(this, this.ports.loader, (route) => this.ports.navigate(route), (e, before) => new FullDubChapter(e.name, e.path, before)),
    this.ports.loader
  );

  constructor(ports: WorkspacePorts) {
    super(FULL_DUB_INFO, ports);
  }

  /** The music starts with the voice-over; chapters before the start chapter come first. */
  updateBeforeDub(): void {
    const start = this.dub.config.startChapter;
    this.bgm.config.startChapter = start;
    this.chapters.forEach((c, i) => (c.beforeDub = i + 1 < start));
  }

  checkDeliverTable(): void {
    this.flushDraws();
    checkFullDubDeliver({
      dubs: this.dub.assets,
      chapters: this.chapters,
      startChapter: this.dub.config.startChapter,
      handleVideoMode: this.dub.config.handleVideoMode,
      bgm: this.bgm,
      otherToolName: CHAPTER_DUB_INFO.displayName
    });
    this.sequenceNotations = this.buildSequences();
  }

  protected buildSequences(): FullDubSequence[] {
    const { handleVideoMode, trimVideoMode, startChapter } = this.dub.config;
    return buildFullDubSequences(
      this.ports.random,
      this.dub.assets,
      this.bgm.assets,
      this.chapters.map((c) => c.clone()),
      videoHandlingOf(handleVideoMode, trimVideoMode),
      this.bgm.config,
      this.variantConfig,
      startChapter
    );
  }
}
