// The line height the media service draws a font's lines with: FreeType's line height of
// the face (hhea ascender − descender + line gap, or the OS/2 typographic metrics when the
// font asks for them or hhea has none) at the pixel size, rounded to whole pixels. Read from
// the font file itself (TrueType, OpenType or a collection's first face), by byte ranges.

export interface FaceMetrics {
  unitsPerEm: number;
  /** Distance between two baselines, in font units. */
  height: number;
}

/** Reads `length` bytes at `offset` of the font file. */
export type ReadBytes = (offset: number, length: number) => Promise<Uint8Array>;

const view = (b: Uint8Array) => new DataView(b.buffer, b.byteOffset, b.byteLength);

function tag(v: DataView, at: number): string {
  return String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
}

/** The table directory of a font file's first face: tag → {offset, length}. */
export async function tableDirectory(read: ReadBytes): Promise<Map<string, { offset: number; length: number }>> {
  let head = view(await read(0, 12));
  let start = 0;
  const kind = tag(head, 0);
  if (kind === 'ttcf') {
    start = view(await read(12, 4)).getUint32(0);
    head = view(await read(start, 12));
  } else if (kind === 'wOF2' || kind === 'wOFF') {
    throw new Error('compressed web font: its metrics are read from the uncompressed file');
  }
  const count = head.getUint16(4);
  const dir = view(await read(start + 12, count * 16));
  const tables = new Map<string, { offset: number; length: number }>();
  for (let i = 0; i < count; i++) {
    tables.set(tag(dir, i * 16), { offset: dir.getUint32(i * 16 + 8), length: dir.getUint32(i * 16 + 12) });
  }
  return tables;
}

/** The face's units per em and line height in font units, as FreeType reads them. */
export async function readFaceMetrics(read: ReadBytes): Promise<FaceMetrics> {
  const tables = await tableDirectory(read);
  const get = async (name: string, min: number) => {
    const t = tables.get(name);
    if (!t || t.length < min) return null;
    return view(await read(t.offset, Math.min(t.length, 96)));
  };
  const [headT, hhea, os2] = await Promise.all([get('head', 54), get('hhea', 36), get('OS/2', 78)]);
  if (!headT || !hhea) throw new Error('not a font file: no head or hhea table');
  const unitsPerEm = headT.getUint16(18);
  const typo = os2 && { ascender: os2.getInt16(68), descender: os2.getInt16(70), lineGap: os2.getInt16(72) };
  const useTypo = os2 !== null && (os2.getUint16(62) & 128) !== 0;
  let height: number;
  const ascender = hhea.getInt16(4);
  const descender = hhea.getInt16(6);
  if (useTypo && typo) {
    height = typo.ascender - typo.descender + typo.lineGap;
  } else if (ascender || descender) {
    height = ascender - descender + hhea.getInt16(8);
  } else if (typo && (typo.ascender || typo.descender)) {
    height = typo.ascender - typo.descender + typo.lineGap;
  } else if (os2) {
    height = os2.getUint16(74) + os2.getUint16(76);
  } else {
    height = 0;
  }
  if (!(unitsPerEm > 0)) throw new Error('not a font file: no units per em');
  return { unitsPerEm, height };
}

/** The line height at a pixel size, in whole pixels. */
export function lineHeightPx(m: FaceMetrics, pixelSize: number): number {
  return Math.round((m.height * pixelSize) / m.unitsPerEm);
}

/**
 * Reads byte ranges of a file at `url` with HTTP range requests; a server that answers the
 * whole file instead is read once and sliced from then on.
 */
export function rangeReader(url: string, fetchFn: typeof fetch = fetch): ReadBytes {
  let whole: Promise<Uint8Array> | null = null;
  return async (offset, length) => {
    if (whole) return (await whole).subarray(offset, offset + length);
    const r = await fetchFn(url, { headers: { Range: `bytes=${offset}-${offset + length - 1}` } });
    if (r.status === 206) return new Uint8Array(await r.arrayBuffer()).subarray(0, length);
    if (!r.ok) throw new Error(`font ${url}: HTTP ${r.status}`);
    whole = r.arrayBuffer().then((b) => new Uint8Array(b));
    return (await whole).subarray(offset, offset + length);
  };
}
