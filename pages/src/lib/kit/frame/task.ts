// One imported file of a tool page.
import { convertFileSrc } from '../../native';
import type { Media } from '../../media/types';

export interface ToolTask {
  /** The media record's id. */
  id: string;
  asset: Media;
  /** The asset-protocol address of the source, for the preview. */
  playerPath: string;
  /** Cleared when the preview cannot load the file. */
  videoSupported: boolean;
}

export function makeToolTask(asset: Media, toSrc: (path: string) => string = convertFileSrc): ToolTask {
  return { id: asset.id, asset, playerPath: toSrc(asset.original.absPath), videoSupported: true };
}

/** The first video stream's frame size, or 0 × 0 for a file without one. */
export function videoSize(asset: Media): { width: number; height: number } {
  const s = asset.info?.videoStreams?.[0];
  return { width: Number(s?.width) || 0, height: Number(s?.height) || 0 };
}
