// The timed-text page's model: text items (text, style, times and their place in the video
// frame) and groups of items (the standard group and its variants). Geometry is held in
// pixels of the video frame. An item's measured size is its ink's box as the media service
// draws it (./layout); measuring is the page's port, so the model runs without a canvas.
import type { TextItem } from '../../media/types';
import { roundHalfUp } from '../../media/requests';
import { shiftHue } from './color';
import { DEFAULT_FONT_FAMILY, defaultFontWeight, rotatedFamily } from './fonts';
import { centreText, fitBoxToText, growBoxAroundText, type Size } from './geometry';
import type { Align, TextLayout } from './layout';

/** What an item's text looks like to the measurer. */
export interface TextStyle {
  text: string;
  align: string;
  fontFamily: string;
  fontWeight: number;
  fontSize: number;
}

export interface TextMeasure {
  /** Where the service puts the text's glyphs, and their ink's box. */
  layout(style: TextStyle): TextLayout;
  /** Resolves once the pair's web font and line metrics are ready to measure with. */
  ensureFont(family: string, weight: number): Promise<void>;
}

export const MAX_TEXT_LENGTH = 200;
export const MAX_ITEMS = 100;

export class TextShapeItem {
  readonly id: string;
  name = $state('');
  timeStart = $state(0);
  timeEnd = $state(0);
  text = $state('');
  align: Align = $state('left');
  fontFamily = $state(DEFAULT_FONT_FAMILY);
  fontWeight = $state(400);
  fontSize = $state(96);
  fill = $state('#ee0000');
  stroke = $state(0);
  strokeFill = $state('#ffffff');
  showBackground = $state(false);
  backgroundScaleXPercentage = $state(1);
  backgroundScaleYPercentage = $state(1);
  backgroundFill = $state('#66ccff');
  /** The item's top-left corner in the frame (its box's corner). */
  x = $state(0);
  y = $state(0);
  /** The text's offset inside the item (its ink box's corner). */
  textOffsetX = $state(0);
  textOffsetY = $state(0);
  /** The box's size (kept while the box is hidden). */
  boxWidth = $state(0);
  boxHeight = $state(0);

  constructor(id: string) {
    this.id = id;
  }

  get backgroundScaleX(): number {
    return this.backgroundScaleXPercentage * 0.01;
  }

  get backgroundScaleY(): number {
    return this.backgroundScaleYPercentage * 0.01;
  }
}

/** The measured size of an item's text: its ink's width and height. */
export function textSize(item: TextStyle, measure: Pick<TextMeasure, 'layout'>): Size {
  const { ink } = measure.layout(item);
  return { width: ink.width, height: ink.height };
}

/** The scaled box in both directions, the text centred in it. */
export function applyScaledBox(item: TextShapeItem, measure: Pick<TextMeasure, 'layout'>): void {
  const t = textSize(item, measure);
  const box = fitBoxToText(t, item.backgroundScaleX, item.backgroundScaleY);
  setBox(item, box, t, 'both');
}

/** The bordered box in one or both directions, the text centred there. */
export function applyBorderedBox(item: TextShapeItem, measure: Pick<TextMeasure, 'layout'>, which: 'both' | 'x' | 'y' = 'both'): void {
  const t = textSize(item, measure);
  setBox(item, growBoxAroundText(t, item.backgroundScaleX, item.backgroundScaleY), t, which);
}

function setBox(item: TextShapeItem, box: Size, t: Size, which: 'both' | 'x' | 'y') {
  const offset = centreText(box, t);
  if (which !== 'y') {
    item.boxWidth = box.width;
    item.textOffsetX = offset.x;
  }
  if (which !== 'x') {
    item.boxHeight = box.height;
    item.textOffsetY = offset.y;
  }
}

/** A new item: start values, the scaled box, the text at the box's corner. */
export function createNew(id: string, name: string, timeEnd: number, measure: Pick<TextMeasure, 'layout'>): TextShapeItem {
  const item = new TextShapeItem(id);
  item.name = name;
  item.text = name;
  item.timeEnd = timeEnd;
  const box = fitBoxToText(textSize(item, measure), item.backgroundScaleX, item.backgroundScaleY);
  item.boxWidth = box.width;
  item.boxHeight = box.height;
  return item;
}

/**
 * The copy of a standard item in variant group number `r`: the family r places further,
 * its default weight, colours turned by 30 × r degrees; place, box and text offset as in
 * the standard item (not measured again). Fails with "Invalid hex color." for a colour
 * that is not one.
 */
export function createVariant(id: string, standard: TextShapeItem, r: number): TextShapeItem {
  const fill = shiftHue(standard.fill, 30 * r);
  const strokeFill = shiftHue(standard.strokeFill, 30 * r);
  const backgroundFill = shiftHue(standard.backgroundFill, 30 * r);
  const item = new TextShapeItem(id);
  item.name = standard.name;
  item.timeStart = standard.timeStart;
  item.timeEnd = standard.timeEnd;
  item.text = standard.text;
  item.align = standard.align;
  item.fontSize = standard.fontSize;
  item.stroke = standard.stroke;
  item.showBackground = standard.showBackground;
  item.backgroundScaleXPercentage = standard.backgroundScaleXPercentage;
  item.backgroundScaleYPercentage = standard.backgroundScaleYPercentage;
  item.fontFamily = rotatedFamily(standard.fontFamily, r);
  item.fontWeight = defaultFontWeight(item.fontFamily);
  item.fill = fill;
  item.strokeFill = strokeFill;
  item.backgroundFill = backgroundFill;
  item.x = standard.x;
  item.y = standard.y;
  item.textOffsetX = standard.textOffsetX;
  item.textOffsetY = standard.textOffsetY;
  item.boxWidth = standard.boxWidth;
  item.boxHeight = standard.boxHeight;
  return item;
}

/**
 * The request's record of an item: whole pixels (halves upwards). The text's corner is the
 * point the service lays the text out from: the ink box's corner less the ink's own offset
 * from that point (the first glyph's side bearing, the top of the highest glyph).
 */
export function toTextItem(item: TextShapeItem, layout: TextLayout): TextItem {
  return {
    x: roundHalfUp(item.x),
    y: roundHalfUp(item.y),
    fontFamily: item.fontFamily,
    fontSize: roundHalfUp(item.fontSize),
    fontWeight: roundHalfUp(item.fontWeight),
    fill: item.fill,
    stroke: roundHalfUp(item.stroke),
    strokeFill: item.strokeFill,
    text: item.text,
    textX: roundHalfUp(item.x + item.textOffsetX - layout.ink.x),
    textY: roundHalfUp(item.y + item.textOffsetY - layout.ink.y),
    align: item.align,
    backgroundWidth: item.showBackground ? roundHalfUp(item.boxWidth) : 0,
    backgroundHeight: item.showBackground ? roundHalfUp(item.boxHeight) : 0,
    backgroundFill: item.backgroundFill,
    timeStart: item.timeStart,
    timeEnd: item.timeEnd
  };
}

export const STANDARD_GROUP = '标准组';

export class VariantGroup {
  readonly name: string;
  maxDuration = $state(0);
  textItems: TextShapeItem[] = $state([]);
  currentItem: TextShapeItem | null = $state(null);
  textIndex = 0;

  constructor(name: string, maxDuration: number) {
    this.name = name;
    this.maxDuration = maxDuration;
  }

  get isStandard(): boolean {
    return this.name === STANDARD_GROUP;
  }

  /** Removes an item; the first one left becomes current, or none. */
  deleteTextItem(id: string): void {
    const i = this.textItems.findIndex((t) => t.id === id);
    if (i < 0) return;
    this.textItems.splice(i, 1);
    this.currentItem = this.textItems[0] ?? null;
  }

  /** Makes the item current; an id no item has makes none current. */
  setCurrentItem(id: string): void {
    this.currentItem = this.textItems.find((t) => t.id === id) ?? null;
  }
}
