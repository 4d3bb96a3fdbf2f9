// Names of a batch's results: a step whose result a later step of the batch would write
// over is kept under the numbered name the pages use elsewhere (" (1)", " (2)", …).

/** For each step: whether a later step has the same key (null: the step has none). */
export function heldNames(keys: ReadonlyArray<string | null>): boolean[] {
  const later = new Set<string>();
  const out = new Array<boolean>(keys.length).fill(false);
  for (let i = keys.length - 1; i >= 0; i--) {
    const key = keys[i];
    if (key === null) continue;
    out[i] = later.has(key);
    later.add(key);
  }
  return out;
}

/** The stem and the extension (with its dot, or "") of the last part of a path. */
export function splitName(path: string): { dir: string; stem: string; ext: string } {
  const slash = path.lastIndexOf('/');
  const dir = path.slice(0, slash + 1);
  const base = path.slice(slash + 1);
  const dot = base.lastIndexOf('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot <= 0) return { dir, stem: base, ext: '' };
  return { dir, stem: base.slice(0, dot), ext: base.slice(dot) };
}

const MAX_NUMBERED = 10000;

/** The first of "stem (1).ext", "stem (2).ext", … beside `path` that is not occupied. */
export async function numberedPath(path: string, occupied: (path: string) => Promise<boolean>): Promise<string> {
  const { dir, stem, ext } = splitName(path);
  for (let n = 1; n <= MAX_NUMBERED; n++) {
    const candidate = `${dir}${stem} (${n})${ext}`;
    if (!(await occupied(candidate))) return candidate;
  }
  throw new Error(`没有可用的文件名：${path}`);
}

/**
 * The extension the media service gives a rendered video of a source with extension
 * `ext`: it keeps ".mov" and ".webm" where the codec fits, else ".mp4". Only the kind of
 * the source is known here, so two sources of one kind count as one result name.
 */
export function deliveredVideoKind(ext: string): string {
  const e = ext.toLowerCase();
  return e === '.mov' || e === '.webm' ? e : '.mp4';
}

/** The output key of a delivery named "mrv_" + `stem` from a source with extension `ext`. */
export function videoOutputKey(stem: string, ext: string): string {
  return stem.replace(/[/\\\0]/g, '') + deliveredVideoKind(ext);
}

/** How the media service names a background picture in its results: "bg.png" → "bg_png". */
export function pictureStem(imagePath: string): string {
  const base = imagePath.slice(imagePath.lastIndexOf('/') + 1);
  return base.replace(/\./g, '_');
}
