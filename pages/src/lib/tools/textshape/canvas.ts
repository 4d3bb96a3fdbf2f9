// The preview's canvas: the current video scaled to fit the stage, the current group's items
// over it (box, then text drawn glyph by glyph where the media service will draw it), the
// resize handles, and the per-frame loop that shows each item during its time.
import Konva from 'konva';
import { cssFont } from './fonts';
import { fitFrame } from './geometry';
import type { TextLayout } from './layout';
import type { TextShapeItem } from './model.svelte';
import type { TextShapeWorkspace } from './store.svelte';
import type { WebFonts } from './webFonts';

interface ItemNodes {
  group: Konva.Group;
  rect: Konva.Rect;
  text: Konva.Shape;
  layout: TextLayout | null;
}

/** Draws a laid-out text: outlines beneath, then the letters. */
function drawText(ctx: CanvasRenderingContext2D, item: TextShapeItem, layout: TextLayout): void {
  ctx.font = cssFont(item.fontFamily, item.fontWeight, item.fontSize);
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  const dx = -layout.ink.x;
  const dy = -layout.ink.y;
  if (item.stroke > 0) {
    ctx.lineWidth = item.stroke * 2;
    ctx.lineJoin = 'round';
    ctx.strokeStyle = item.strokeFill;
    for (const g of layout.glyphs) ctx.strokeText(g.ch, g.x + dx, g.baseline + dy);
  }
  ctx.fillStyle = item.fill;
  for (const g of layout.glyphs) ctx.fillText(g.ch, g.x + dx, g.baseline + dy);
}

export class TextShapeCanvas {
  readonly stage: Konva.Stage;
  readonly layer: Konva.Layer;
  readonly transformer: Konva.Transformer;
  readonly video: Konva.Image;
  readonly videoPlaceholder: Konva.Rect;
  readonly #ws: TextShapeWorkspace;
  readonly #fonts: WebFonts;
  readonly #nodes = new Map<string, ItemNodes>();
  #dragging: string | null = null;
  #transforming: string | null = null;

  constructor(container: HTMLDivElement, width: number, height: number, ws: TextShapeWorkspace, fonts: WebFonts) {
    this.#ws = ws;
    this.#fonts = fonts;
    this.stage = new Konva.Stage({ container, width, height });
    this.layer = new Konva.Layer();
    this.video = new Konva.Image({ image: undefined, visible: false, listening: true });
    this.videoPlaceholder = new Konva.Rect({ fill: '#39c5bb' });
    this.layer.add(this.videoPlaceholder, this.video);
    this.stage.add(this.layer);
    const handles = new Konva.Layer();
    this.transformer = new Konva.Transformer({
      rotateEnabled: false,
      flipEnabled: false,
      keepRatio: true,
      enabledAnchors: ['top-left', 'top-right', 'bottom-left', 'bottom-right'],
      ignoreStroke: true
    });
    handles.add(this.transformer);
    this.stage.add(handles);

    // A press on an item's text selects it; on anything else (the video, a box, the
    // stage) it lets the handles go; the handles themselves keep them.
    this.stage.on('mousedown touchstart', (e) => {
      const target = e.target as Konva.Node;
      if (target.getParent() === this.transformer) return;
      const id = target.getAttr('itemId') as string | undefined;
      if (id) this.#ws.selectItem(id);
      else this.#ws.applyTransformer(null);
    });
  }

  resize(width: number, height: number): void {
    this.stage.size({ width, height });
  }

  #nodesOf(item: TextShapeItem): ItemNodes {
    let n = this.#nodes.get(item.id);
    if (n) return n;
    const group = new Konva.Group({ draggable: true });
    const rect = new Konva.Rect({});
    const nodes: ItemNodes = { group, rect, text: null as unknown as Konva.Shape, layout: null };
    const text = new Konva.Shape({
      id: item.id,
      name: item.name,
      itemId: item.id,
      sceneFunc: (ctx) => {
        if (nodes.layout) drawText(ctx._context, item, nodes.layout);
      },
      hitFunc: (ctx, shape) => {
        ctx.beginPath();
        ctx.rect(0, 0, shape.width(), shape.height());
        ctx.closePath();
        ctx.fillShape(shape);
      }
    });
    nodes.text = text;
    group.add(rect, text);
    group.on('dragstart', () => (this.#dragging = item.id));
    group.on('dragend', () => {
      this.#dragging = null;
      this.#ws.endDrag(item, { x: group.x(), y: group.y() });
    });
    text.on('transformstart', () => (this.#transforming = item.id));
    text.on('transformend', () => {
      const scale = text.scaleX();
      text.scale({ x: 1, y: 1 });
      this.#transforming = null;
      this.#ws.endResize(item, scale);
    });
    this.#nodes.set(item.id, nodes);
    return nodes;
  }

  /**
   * Brings the canvas in line with the workspace; `t` is the play time. Changed nodes draw
   * themselves; the whole stage is drawn again only when `redraw` says the video's picture
   * may have changed.
   */
  sync(t: number, redraw = true): void {
    const ws = this.#ws;
    const frame = ws.frameSize;
    const fit = fitFrame(this.stage.size(), frame);
    this.layer.position({ x: fit.x, y: fit.y });
    this.layer.scale({ x: fit.scale, y: fit.scale });
    this.video.setAttrs({ image: ws.videoElement ?? undefined, width: frame.width, height: frame.height, visible: ws.videoReady });
    this.videoPlaceholder.setAttrs({ width: frame.width, height: frame.height, visible: !ws.videoReady });

    const items = ws.currentVariantGroup.textItems;
    const shown = new Set(items.map((i) => i.id));
    for (const [id, n] of this.#nodes) {
      if (shown.has(id)) continue;
      n.group.remove();
      if (!ws.variantGroups.some((g) => g.textItems.some((i) => i.id === id))) {
        n.group.destroy();
        this.#nodes.delete(id);
      }
    }
    items.forEach((item, i) => {
      const n = this.#nodesOf(item);
      if (n.group.getParent() !== this.layer) this.layer.add(n.group);
      n.group.zIndex(i + 2);
      n.layout = this.#fonts.layout(item);
      if (this.#dragging !== item.id) n.group.position({ x: item.x, y: item.y });
      n.group.visible(!ws.videoElement || (item.timeStart <= t && t < item.timeEnd));
      n.rect.setAttrs({ width: item.boxWidth, height: item.boxHeight, fill: item.backgroundFill, visible: item.showBackground });
      n.text.name(item.name);
      if (this.#transforming !== item.id) {
        n.text.setAttrs({ x: item.textOffsetX, y: item.textOffsetY, width: n.layout.ink.width, height: n.layout.ink.height });
      }
    });
    const target = ws.handlesOn ? this.#nodes.get(ws.handlesOn)?.text : undefined;
    const attached = this.transformer.nodes();
    // Handles around an item that the play time hides would frame nothing: they come back
    // when the item shows again.
    const group = target?.getParent();
    if (target && group?.getParent() === this.layer && group.visible()) {
      if (attached.length !== 1 || attached[0] !== target) this.transformer.nodes([target]);
      this.transformer.forceUpdate();
    } else if (attached.length > 0) {
      this.transformer.nodes([]);
    }
    if (redraw) this.stage.batchDraw();
  }

  /** The box an item's text takes on the canvas, in pixels of the frame (for tests). */
  textBox(id: string): { x: number; y: number; width: number; height: number } | null {
    const n = this.#nodes.get(id);
    if (!n || !n.text.getParent()) return null;
    return n.text.getClientRect({ relativeTo: this.layer, skipStroke: true, skipShadow: true });
  }

  destroy(): void {
    this.transformer.nodes([]);
    for (const n of this.#nodes.values()) n.group.destroy();
    this.#nodes.clear();
    this.stage.destroy();
  }
}
