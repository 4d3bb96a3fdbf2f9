// The timed-text page's workspace: the imported videos (one frame size), the standard group
// and its variant groups with their text items, the preview's video, the editing operations
// and the export of every chosen (video, group) pair.
import { frameBatchPorts } from '../../kit/frame/ports';
import type { ToolPagePorts } from '../../kit/frame/ports';
import { ToolPageStore } from '../../kit/frame/toolStore.svelte';
import { videoSize, type ToolTask } from '../../kit/frame/task';
import { PreviewVideo } from '../../kit/player/previewVideo.svelte';
import { formatTime } from '../../kit/time';
import { DeliverMode } from '../../kit/variant/pairing';
import type { PairingWording, RandomSource } from '../../kit/variant/pairing';
import type { PairingSettings } from '../../kit/variant/settings';
import { runVariantBatch } from '../../kit/variant/variantBatch';
import { mediaClient, mediaRoutes, type MediaClient } from '../../media/client';
import type { Media } from '../../media/types';
import { INVALID_COLOUR_TEXT, isHexColor, normaliseColor } from './color';
import { DEFAULT_FONT_FAMILY, defaultFontWeight } from './fonts';
import { clampToFrame, foldResize, settleTimes, type Point } from './geometry';
import type { Align } from './layout';
import {
  applyBorderedBox,
  applyScaledBox,
  createNew,
  createVariant,
  MAX_ITEMS,
  MAX_TEXT_LENGTH,
  STANDARD_GROUP,
  TextShapeItem,
  toTextItem,
  VariantGroup,
  type TextMeasure
} from './model.svelte';
import { videoOutputKey } from '../../kit/frame/outputNames';

export const MAX_GROUPS = 101;
export const TIME_FORMAT_MESSAGE = '请输入正确的时间格式';

export const textShapeWording: PairingWording = {
  all: (max) => `每个视频与每个标准组、裂变组依次匹配，将导出${max}个作品`,
  perVideo: (total) => `个标准组、裂变组匹配，将导出${total}个作品`,
  forAllOpening: '随机匹配视频与标准组、裂变组，直到导出',
  equalResult: '按照当前填写数值，导出结果与"全部导出"相同，请选择"全部导出"，或减小数值'
};

/** The duration of a record's first video stream (else the container's), seconds. */
export function videoDuration(asset: Media): number {
  const s = Number(asset.info?.videoStreams?.[0]?.duration);
  return Number.isFinite(s) && s > 0 ? s : Number(asset.info?.format?.duration) || 0;
}

function randomId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export interface TextShapePorts {
  measure: TextMeasure;
  client: Pick<MediaClient, 'textShape'>;
  newId: () => string;
  random: RandomSource;
  createVideo: () => HTMLVideoElement;
  frame: Partial<ToolPagePorts>;
}

/** Measuring before the page's fonts exist: nothing drawn (replaced by the page). */
const unmeasured: TextMeasure = {
  layout: () => ({ glyphs: [], ink: { x: 0, y: 0, width: 0, height: 0 }, widths: [] }),
  ensureFont: async () => {}
};

export class TextShapeWorkspace extends ToolPageStore<ToolTask> implements PairingSettings {
  maxDuration = $state(0);
  variantGroups: VariantGroup[] = $state([new VariantGroup(STANDARD_GROUP, 0)]);
  currentVariantGroup: VariantGroup = $state(this.variantGroups[0]);
  groupIndex = 0;
  deliverMode: DeliverMode = $state(DeliverMode.ALL);
  deliverCount = $state(0);
  readonly wording = textShapeWording;
  /** The item whose text carries the resize handles, or none. */
  handlesOn: string | null = $state(null);
  /** The preview's video and the frame's size in pixels (0 until a video is loaded). */
  readonly video: PreviewVideo;
  videoPos = $state({ x: 0, y: 0, width: 0, height: 0, scale: 1 });

  measure: TextMeasure;
  readonly #ports: Omit<TextShapePorts, 'measure' | 'frame'>;

  constructor(ports: Partial<TextShapePorts> = {}) {
    super(mediaRoutes.textShape.createAssets, ports.frame);
    this.measure = ports.measure ?? unmeasured;
    this.#ports = {
      client: ports.client ?? mediaClient,
      newId: ports.newId ?? randomId,
      random: ports.random ?? Math.random,
      createVideo: ports.createVideo ?? (() => document.createElement('video'))
    };
    this.video = new PreviewVideo(this.#ports.createVideo);
  }

  get videoElement(): HTMLVideoElement | null {
    return this.video.videoElement;
  }

  get videoReady(): boolean {
    return this.video.ready;
  }

  get paused(): boolean {
    return this.video.paused;
  }

  get currentTime(): number {
    return this.video.currentTime;
  }

  set currentTime(t: number) {
    this.video.currentTime = t;
  }

  get videoCount(): number {
    return this.tasks.length;
  }

  get variantCount(): number {
    return this.variantGroups.length;
  }

  get maxDeliverCount(): number {
    return this.videoCount * this.variantCount;
  }

  get standardGroup(): VariantGroup {
    return this.variantGroups[0];
  }

  /** The frame's size: the loaded video's, else the current record's. */
  get frameSize(): { width: number; height: number } {
    if (this.videoPos.width > 0 && this.videoPos.height > 0) return { width: this.videoPos.width, height: this.videoPos.height };
    return this.currentTask ? videoSize(this.currentTask.asset) : { width: 0, height: 0 };
  }

  // --- import and the preview's video ---------------------------------------------------

  /** The import; new records set the longest duration that new items end at. */
  override async createAssets(paths: readonly string[]): Promise<Media[]> {
    const assets = await super.createAssets(paths);
    if (assets.length > 0) {
      this.maxDuration = Math.max(0, ...assets.map(videoDuration));
      for (const g of this.variantGroups) g.maxDuration = this.maxDuration;
    }
    return assets;
  }

  // A selected video loads into a new element; the replaced one is released.
  protected override onCurrentTaskChanged(task: ToolTask | null): void {
    this.video.load(task?.playerPath, {
      metadata: (video) => {
        this.videoPos = { ...this.videoPos, width: video.videoWidth, height: video.videoHeight };
      },
      error: () => {
        if (task) task.videoSupported = false;
      }
    });
  }

  play(): void {
    this.video.play();
  }

  pause(): void {
    this.video.pause();
  }

  stop(): void {
    this.video.stop();
  }

  // --- groups ---------------------------------------------------------------------------

  /** Attaches the handles to an item's text, or detaches them. */
  applyTransformer(id: string | null): void {
    this.handlesOn = id;
  }

  setCurrentGroup(name: string): void {
    const group = this.variantGroups.find((g) => g.name === name);
    if (!group) throw new Error('no group with name ' + name);
    this.currentVariantGroup = group;
    this.applyTransformer(group.currentItem?.id ?? null);
  }

  /** A variant group derived from the standard group (the button "裂变"). */
  createVariantGroup(): VariantGroup {
    const standard = this.standardGroup;
    if (standard.textItems.length === 0) throw new Error('请先在标准组中添加图层元素');
    if (this.variantGroups.length >= MAX_GROUPS) throw new Error('最多创建100个裂变组');
    const late = standard.textItems.find((i) => !(i.timeStart < i.timeEnd));
    if (late) throw new Error(late.name + '的显示时间，开始必须小于结束');
    this.groupIndex += 1;
    const group = new VariantGroup('裂变组 ' + this.groupIndex, this.maxDuration);
    const r = this.variantGroups.length;
    group.textItems = standard.textItems.map((item) => createVariant(this.#ports.newId(), item, r));
    group.textIndex = standard.textIndex;
    group.currentItem = group.textItems[0] ?? null;
    this.variantGroups.push(group);
    return this.variantGroups[this.variantGroups.length - 1];
  }

  deleteVariantGroup(name: string): void {
    const i = this.variantGroups.findIndex((g) => g.name === name);
    if (i <= 0) return; // the standard group stays
    const wasCurrent = this.currentVariantGroup.name === name;
    this.variantGroups.splice(i, 1);
    if (wasCurrent) {
      this.currentVariantGroup = this.standardGroup;
      this.applyTransformer(null);
    }
  }

  // --- items ----------------------------------------------------------------------------

  /** Adds an item to the current group ("添加文字"). */
  async addTextItem(): Promise<TextShapeItem> {
    const group = this.currentVariantGroup;
    const full = () => {
      if (group.textItems.length >= MAX_ITEMS) throw new Error('最多添加100个文字');
    };
    full();
    await this.measure.ensureFont(DEFAULT_FONT_FAMILY, defaultFontWeight(DEFAULT_FONT_FAMILY));
    full();
    group.textIndex += 1;
    const item = createNew(this.#ports.newId(), '文字 ' + group.textIndex, group.maxDuration, this.measure);
    group.textItems.push(item);
    const added = group.textItems[group.textItems.length - 1];
    if (!group.currentItem) group.currentItem = added;
    return added;
  }

  deleteTextItem(id: string): void {
    this.currentVariantGroup.deleteTextItem(id);
    if (this.handlesOn === id) this.applyTransformer(null);
  }

  /** Selects an item of the current group and attaches the handles to it. */
  selectItem(id: string): void {
    this.currentVariantGroup.setCurrentItem(id);
    this.applyTransformer(this.currentVariantGroup.currentItem ? id : null);
  }

  setText(item: TextShapeItem, text: string): void {
    item.text = [...text].slice(0, MAX_TEXT_LENGTH).join('');
    applyBorderedBox(item, this.measure, 'both');
  }

  async setFontFamily(item: TextShapeItem, family: string): Promise<void> {
    const weight = defaultFontWeight(family);
    await this.measure.ensureFont(family, weight);
    item.fontFamily = family;
    item.fontWeight = weight;
    applyScaledBox(item, this.measure);
  }

  async setFontWeight(item: TextShapeItem, weight: number): Promise<void> {
    const w = Math.round(weight);
    await this.measure.ensureFont(item.fontFamily, w);
    item.fontWeight = w;
  }

  setFontSize(item: TextShapeItem, size: number): void {
    if (!(Number.isFinite(size) && size > 0)) throw new Error('字号必须大于0');
    item.fontSize = size;
    applyScaledBox(item, this.measure);
  }

  setAlign(item: TextShapeItem, align: Align): void {
    item.align = align;
  }

  setStroke(item: TextShapeItem, width: number): void {
    if (!(Number.isFinite(width) && width >= 0)) throw new Error('描边宽度不能小于0');
    item.stroke = width;
  }

  /** A typed colour: "#" and six hex digits (the "#" may be left out), else refused. */
  setColour(item: TextShapeItem, key: 'fill' | 'strokeFill' | 'backgroundFill', text: string): void {
    const colour = normaliseColor(text);
    if (!colour) throw new Error(INVALID_COLOUR_TEXT);
    item[key] = colour;
  }

  setShowBackground(item: TextShapeItem, show: boolean): void {
    item.showBackground = show;
  }

  setBackgroundPercentage(item: TextShapeItem, axis: 'x' | 'y', percent: number): void {
    if (!Number.isFinite(percent)) throw new Error('请输入数字');
    if (axis === 'x') item.backgroundScaleXPercentage = percent;
    else item.backgroundScaleYPercentage = percent;
    applyBorderedBox(item, this.measure, axis);
  }

  /** The end of a resize with the handles: the scale becomes the font size. */
  endResize(item: TextShapeItem, scale: number): void {
    item.fontSize = foldResize(item.fontSize, scale);
    applyBorderedBox(item, this.measure, 'both');
  }

  /** The end of a drag: the item's box kept inside the frame. */
  endDrag(item: TextShapeItem, pos: Point): void {
    const p = clampToFrame(pos, { width: item.boxWidth, height: item.boxHeight }, this.frameSize);
    item.x = p.x;
    item.y = p.y;
  }

  /** The two handles of the timing row moved: both times, two decimals. */
  setTimesFromSlider(item: TextShapeItem, start: number, end: number): void {
    [item.timeStart, item.timeEnd] = settleTimes('start', start, end, this.maxDuration);
  }

  /** A time field was left: its text read as minutes:seconds or hours:minutes:seconds. */
  commitTimeField(item: TextShapeItem, which: 'start' | 'end', text: string): void {
    const parts = text.split(':');
    if (parts.length !== 2 && parts.length !== 3) throw new Error(TIME_FORMAT_MESSAGE);
    const n = parts.map((p) => (p.trim() === '' ? Number.NaN : Number(p)));
    if (n.some((v) => !Number.isFinite(v))) return;
    const seconds = n.length === 3 ? n[0] * 3600 + n[1] * 60 + n[2] : n[0] * 60 + n[1];
    const start = which === 'start' ? seconds : item.timeStart;
    const end = which === 'end' ? seconds : item.timeEnd;
    [item.timeStart, item.timeEnd] = settleTimes(which, start, end, this.maxDuration);
  }

  // --- export ---------------------------------------------------------------------------

  /** The longest video of the page, seconds. */
  get longestDuration(): number {
    return Math.max(0, ...this.tasks.map((t) => videoDuration(t.asset)));
  }

  /** The batch's own checks, group by group: the first refusal, or null. */
  exportRefusal(): string | null {
    const duration = this.longestDuration;
    for (const g of this.variantGroups) {
      if (g.textItems.length === 0) return '裂变组' + g.name + '中没有图层元素';
      for (const i of g.textItems) {
        if (!(i.timeStart < i.timeEnd)) return g.name + '中，' + i.name + '的显示时间，开始必须小于结束';
        if (i.timeStart < 0 || i.timeEnd > duration + 0.005) {
          return `${g.name}中，${i.name}的显示时间超出了视频时长（${formatTime(duration)}）`;
        }
        if (![i.fill, i.strokeFill, i.backgroundFill].every(isHexColor)) return g.name + '中，' + i.name + '的颜色无效';
      }
    }
    return null;
  }

  /** Every chosen (video, group) pair delivered, one after another. */
  async deliverMedia() {
    const pairs = new Set<string>();
    for (const g of this.variantGroups) for (const i of g.textItems) pairs.add(JSON.stringify([i.fontFamily, i.fontWeight]));
    await Promise.all([...pairs].map((p) => this.measure.ensureFont(...(JSON.parse(p) as [string, number]))));
    const measure = this.measure;
    return runVariantBatch(
      {
        videos: [...this.tasks],
        variants: [...this.variantGroups],
        deliverMode: this.deliverMode,
        deliverCount: this.deliverCount,
        random: this.#ports.random,
        checks: () => {
          const refusal = this.exportRefusal();
          if (refusal) throw new Error(refusal);
        },
        outputKey: (task, group) => videoOutputKey(task.asset.original.name + '_' + group.name, task.asset.original.ext),
        deliver: (task, group, outputDirPath, onProgress) =>
          this.#ports.client.textShape.deliverMedia(
            {
              outputDirPath,
              assetId: task.asset.id,
              variantGroupName: group.name,
              textItems: group.textItems.map((i) => toTextItem(i, measure.layout(i)))
            },
            onProgress
          )
      },
      this.ports.batch ?? frameBatchPorts
    );
  }

  protected override resetSettings(): void {
    this.maxDuration = 0;
    this.variantGroups = [new VariantGroup(STANDARD_GROUP, 0)];
    this.currentVariantGroup = this.variantGroups[0];
    this.groupIndex = 0;
    this.handlesOn = null;
    this.videoPos = { x: 0, y: 0, width: 0, height: 0, scale: 1 };
  }
}

/** The page's workspace: made when the page's code first loads, kept for the application's run. */
export const textShapeWorkspace = new TextShapeWorkspace();
