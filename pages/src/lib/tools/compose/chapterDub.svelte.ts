// The per-chapter workflow (章节混剪): its chapters with their five modes, voice-overs and
// sub-chapters, and its workspace with the overview's values for all chapters, the export
// checks and the build of the variants.
import type { ChapterDubSequence } from '../../files/taskTable';
import { checkChapterDubDeliver } from './checks';
import { commonValue, minDurationProblem, pickCountProblem, resetModeSpecificState, roundProblem, shouldResynchronize } from './editor';
import { buildChapterSequences, chapterCombos, type ChapterCombo, type ChapterMode, type HandleVideoMode, type TrimVideoMode } from './engine';
import {
  chapterDubWorkflow,
  createFolderLoading,
  syncChapterFiles,
  syncStoryLoopGroups,
  type ChapterDubChapterState,
  type LoaderPorts,
  type SubChapter
} from './loader';
import { CHAPTER_DUB_INFO, CHAPTER_DUB_MODES } from './options';
import type { Random } from './random';
import { ComposeChapter, ComposeWorkspace, DubLibraryState, type FieldProblems, type WorkspacePorts } from './workspace.svelte';

const MODES = new Set<string>(CHAPTER_DUB_MODES.map((m) => m.value));

export class ChapterDubChapter extends ComposeChapter<ChapterMode, ChapterCombo> implements ChapterDubChapterState {
  readonly dub = new DubLibraryState();
  subChapters: SubChapter[] = $state.raw([]);
  storyLoopConfig = $state({ mode: 'change-speed' as HandleVideoMode, round: 1 });
  /** With more than one sub-chapter, the fewest videos of a sub-chapter; otherwise 1. */
  readonly maxLoopStoryRound = $derived(
    this.subChapters.length > 1 ? Math.min(...this.subChapters.map((s) => s.videoAssets.length)) : 1
  );
  readonly #loader: LoaderPorts;

  constructor(name: string, path: string, loader: LoaderPorts) {
    super(name, path, 'fixed-count');
    this.#loader = loader;
  }

  readonly problems: FieldProblems = $derived.by(() => {
    const mode = this.mode;
    const picks = mode === 'one-to-many' || mode === 'fixed-count';
    const rounds = mode === 'story-loop' && this.storyLoopConfig.mode === 'change-speed';
    return {
      pick: picks ? pickCountProblem(this.pickVideoCount, this.videoAssets.length) : '',
      minDuration: mode === 'min-duration' ? minDurationProblem(this.minDuration) : '',
      round: rounds ? roundProblem(this.storyLoopConfig.round, this.maxLoopStoryRound) : ''
    };
  });

  readonly drawInputs = $derived({
    mode: this.mode,
    videos: this.videoAssets,
    usage: this.videoUsageCount,
    pick: this.pickVideoCount,
    minDuration: this.minDuration,
    dubs: this.dub.assets,
    dubUsage: this.dub.config.usageCount,
    subChapters: this.subChapters,
    loop: this.storyLoopConfig.mode,
    round: this.storyLoopConfig.round
  });

  protected draw(random: Random): ChapterCombo[] {
    return chapterCombos(random, this);
  }

  /** Reads the chapter's folder the way its mode needs. */
  synchronize(): Promise<void> {
    return this.mode === 'story-loop' ? syncStoryLoopGroups(this, this.#loader) : syncChapterFiles(this, this.#loader);
  }

  /**
   * Changes the mode: resets what the new mode sets, reads the folder again when story-loop
   * is entered or left (waiting for it), then takes the new mode.
   */
  async switchMode(mode: ChapterMode): Promise<void> {
    if (mode === this.mode) return;
    if (!MODES.has(mode)) throw new Error('Unknown chapter mode: ' + mode);
    const from = this.mode;
    resetModeSpecificState(this, from, mode);
    if (shouldResynchronize(from, mode))
      await (mode === 'story-loop' ? syncStoryLoopGroups(this, this.#loader) : syncChapterFiles(this, this.#loader));
    this.mode = mode;
  }
}

export class ChapterDubWorkspace extends ComposeWorkspace<ChapterDubChapter> {
  protected readonly folder = createFolderLoading(
    this,
    chapterDubWorkflow(this.ports.loader, (route) => this.ports.navigate(route), (e) => new ChapterDubChapter(e.name, e.path, this.ports.loader)),
    this.ports.loader
  );

  constructor(ports: WorkspacePorts) {
    super(CHAPTER_DUB_INFO, ports);
  }

  readonly allHandleVideoMode = $derived(commonValue<ChapterDubChapter, HandleVideoMode | null>(this.chapters, (c) => c.dub.config.handleVideoMode, null));
  readonly allTrimVideoMode = $derived(commonValue<ChapterDubChapter, TrimVideoMode | null>(this.chapters, (c) => c.dub.config.trimVideoMode, null));
  readonly allStoryLoopMode = $derived(commonValue<ChapterDubChapter, HandleVideoMode | null>(this.chapters, (c) => c.storyLoopConfig.mode, null));
  readonly allStoryLoopRound = $derived(commonValue<ChapterDubChapter, number | null>(this.chapters, (c) => c.storyLoopConfig.round, null));
  readonly allDubUsageCount = $derived(
    this.chapters.length === 0 ? 1000 : commonValue<ChapterDubChapter, number | null>(this.chapters, (c) => c.dub.config.usageCount, null)
  );

  setAllHandleVideoMode(v: HandleVideoMode): void {
    for (const c of this.chapters) c.dub.config.handleVideoMode = v;
  }
  setAllTrimVideoMode(v: TrimVideoMode): void {
    for (const c of this.chapters) c.dub.config.trimVideoMode = v;
  }
  setAllStoryLoopMode(v: HandleVideoMode): void {
    for (const c of this.chapters) c.storyLoopConfig.mode = v;
  }
  setAllStoryLoopRound(v: number): void {
    for (const c of this.chapters) c.storyLoopConfig.round = v;
  }
  setAllDubUsageCount(v: number): void {
    for (const c of this.chapters) c.dub.config.usageCount = Math.trunc(v);
  }

  checkDeliverTable(): void {
    this.flushDraws();
    checkChapterDubDeliver(this.chapters, this.bgm);
    this.sequenceNotations = this.buildSequences();
  }

  protected buildSequences(): ChapterDubSequence[] {
    return buildChapterSequences(this.ports.random, this.bgm.assets, this.chapters, this.bgm.config, this.variantConfig);
  }
}

