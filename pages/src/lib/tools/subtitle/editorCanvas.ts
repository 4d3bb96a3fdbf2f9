// The area editor's canvas: the current video drawn on every animation frame, the two
// erase rectangles over it and a transformer with eight handles. Everything on the content
// layer is in pixels of the video frame; the layer is scaled and moved to fit the stage.
import Konva from 'konva';
import { RedrawGate } from '../../kit/canvas';
import {
  AREA_RECT_NAMES,
  AREA_RECT_STYLE,
  TRANSFORMER_OPTIONS,
  fitFrame,
  foldScale,
  rectOfArea,
  type Rect
} from './areas';
import type { SubtitleArea } from './types';

export interface EditorScene {
  /** The video's pixel size (0 × 0 until it has loaded). */
  frame: { width: number; height: number };
  areas: readonly SubtitleArea[];
  areaCount: number;
  video: HTMLVideoElement | null;
}

export interface EditorCallbacks {
  /** A rectangle was dropped or resized: answers where it is put (kept in the frame). */
  settle(index: 0 | 1, rect: Rect): Rect;
  /** Every animation frame, the video's play position. */
  onFrame(time: number): void;
}

export class AreaEditorCanvas {
  readonly stage: Konva.Stage;
  readonly layer: Konva.Layer;
  readonly video: Konva.Image;
  readonly rects: [Konva.Rect, Konva.Rect];
  readonly transformer: Konva.Transformer;
  readonly #animation: Konva.Animation;
  readonly #callbacks: EditorCallbacks;
  #scene: EditorScene = { frame: { width: 0, height: 0 }, areas: [], areaCount: 1, video: null };

  constructor(container: HTMLDivElement, width: number, height: number, callbacks: EditorCallbacks) {
    this.stage = new Konva.Stage({ container, width, height });
    this.layer = new Konva.Layer();
    this.video = new Konva.Image({ image: undefined, x: 0, y: 0, listening: false, visible: false });
    this.rects = AREA_RECT_NAMES.map(
      (name) => new Konva.Rect({ ...AREA_RECT_STYLE, name, visible: false, strokeScaleEnabled: false })
    ) as [Konva.Rect, Konva.Rect];
    this.layer.add(this.video, ...this.rects);
    const overlay = new Konva.Layer();
    this.transformer = new Konva.Transformer({ ...TRANSFORMER_OPTIONS, ignoreStroke: true });
    overlay.add(this.transformer);
    this.stage.add(this.layer, overlay);

    this.rects.forEach((rect, i) => {
      const index = i as 0 | 1;
      rect.on('dragend', () => this.#settle(index));
      rect.on('transformend', () => {
        const r = foldScale({
          x: rect.x(),
          y: rect.y(),
          width: rect.width(),
          height: rect.height(),
          scaleX: rect.scaleX(),
          scaleY: rect.scaleY()
        });
        rect.scale({ x: 1, y: 1 });
        rect.setAttrs(r);
        this.#settle(index);
      });
    });
    // A press on a rectangle takes the handles to it; a press elsewhere (not on the
    // handles themselves) lets them go.
    this.stage.on('mousedown touchstart', (e) => {
      const target = e.target;
      const rect = this.rects.find((r) => r === target);
      if (rect) this.transformer.nodes([rect]);
      else if (target.getParent() !== this.transformer) this.transformer.nodes([]);
    });
    // Every display frame: the play time; the layer is drawn again only while the video's
    // picture may change (changed rectangles draw themselves).
    const gate = new RedrawGate();
    this.#animation = new Konva.Animation(() => {
      const v = this.#scene.video;
      if (v) callbacks.onFrame(v.currentTime);
      return gate.due(v ?? null);
    }, this.layer);
    this.#animation.start();
    this.#callbacks = callbacks;
  }

  #settle(index: 0 | 1): void {
    const rect = this.rects[index];
    const placed = this.#callbacks.settle(index, { x: rect.x(), y: rect.y(), width: rect.width(), height: rect.height() });
    rect.setAttrs(placed);
    this.transformer.forceUpdate();
  }

  /** The stage follows its box. */
  resize(width: number, height: number): void {
    this.stage.size({ width, height });
    this.updatePreview();
  }

  /** Takes the state to show: the video, its size, the areas and how many count. */
  show(scene: EditorScene): void {
    this.#scene = scene;
    this.video.image(scene.video ?? undefined);
    this.updatePreview();
    this.updateSubtitleNodes();
  }

  /** Fits the video frame into the stage, centred. */
  updatePreview(): void {
    const { width, height } = this.#scene.frame;
    const known = width > 0 && height > 0;
    const fit = fitFrame(width, height, this.stage.width(), this.stage.height());
    this.layer.scale({ x: fit.scale, y: fit.scale });
    this.layer.position({ x: fit.x, y: fit.y });
    this.video.setAttrs({ width, height, visible: known && !!this.#scene.video });
    this.transformer.forceUpdate();
  }

  /** Puts the rectangles at their areas; the second only while two areas count. */
  updateSubtitleNodes(): void {
    const { width, height } = this.#scene.frame;
    const known = width > 0 && height > 0;
    this.rects.forEach((rect, i) => {
      const area = this.#scene.areas[i];
      const shown = known && !!area && (i === 0 || this.#scene.areaCount === 2);
      if (area && known) rect.setAttrs({ ...rectOfArea(area, width, height), scaleX: 1, scaleY: 1 });
      rect.visible(shown);
    });
    const held = this.transformer.nodes();
    if (held.some((n) => !n.visible())) this.transformer.nodes([]);
    this.transformer.forceUpdate();
  }

  destroy(): void {
    this.#animation.stop();
    this.stage.destroy();
  }
}
