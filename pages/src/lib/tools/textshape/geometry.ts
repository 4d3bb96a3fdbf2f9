// The timed-text editor's geometry, in pixels of the video frame: the box behind a text, the
// frame fitted into the stage, an item kept inside the frame after a drag, a resize folded
// into the font size, and the two times of an item's timing row.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** The scaled box: the text's size grown by the two factors. */
export function fitBoxToText(text: Size, scaleX: number, scaleY: number): Size {
  return { width: text.width * (1 + scaleX), height: text.height * (1 + scaleY) };
}

/** The bordered box: a border of text height × factor on each side. */
export function growBoxAroundText(text: Size, scaleX: number, scaleY: number): Size {
  return { width: text.width + 2 * text.height * scaleX, height: text.height + 2 * text.height * scaleY };
}

/** The text's offset that centres it in the box. */
export function centreText(box: Size, text: Size): Point {
  return { x: (box.width - text.width) / 2, y: (box.height - text.height) / 2 };
}

/** The frame (W × H) fitted into the stage and centred: the layer's scale and offset. */
export function fitFrame(stage: Size, frame: Size): { scale: number; x: number; y: number } {
  if (!(frame.width > 0 && frame.height > 0) || !(stage.width > 0 && stage.height > 0)) return { scale: 1, x: 0, y: 0 };
  const s = Math.min(stage.width / frame.width, stage.height / frame.height);
  return { scale: s, x: ((stage.width / s - frame.width) / 2) * s, y: ((stage.height / s - frame.height) / 2) * s };
}

/**
 * An item's position after a drag: its box kept inside the frame, left and top edges first,
 * so a box larger than the frame ends flush with the right or bottom edge.
 */
export function clampToFrame(pos: Point, box: Size, frame: Size): Point {
  let { x, y } = pos;
  if (x < 0) x = 0;
  if (x + box.width > frame.width) x = frame.width - box.width;
  if (y < 0) y = 0;
  if (y + box.height > frame.height) y = frame.height - box.height;
  return { x, y };
}

/** The font size after the handles scaled the text by `scale` (no bounds). */
export function foldResize(fontSize: number, scale: number): number {
  return fontSize * scale;
}

/** Two decimals, as the timing row keeps times. */
export function round2(v: number): number {
  return Math.round(v * 100) / 100;
}

/**
 * The two times as the timing row's slider takes them: within 0 … max, on its steps of
 * 0.1 s, and in order (the changed handle stops at the other), written back with two decimals.
 */
export function settleTimes(changed: 'start' | 'end', start: number, end: number, max: number): [number, number] {
  const step = (v: number) => Math.min(Math.max(0, Math.round(v * 10) / 10), Math.max(0, Math.floor(max * 10 + 1e-9) / 10));
  let s = step(start);
  let e = step(end);
  if (s > e) {
    if (changed === 'start') s = e;
    else e = s;
  }
  return [round2(s), round2(e)];
}
