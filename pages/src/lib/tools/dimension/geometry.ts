// Where the frame-size preview draws the target frame, the backdrop and the fitted video.
// Positions inside the frame are in frame pixels; the layer's scale fits the frame into
// the stage.

export interface LayerPos {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

export interface BackdropPos extends LayerPos {
  cropX: number;
  cropY: number;
  cropWidth: number;
  cropHeight: number;
}

export interface PreviewGeometry {
  contentLayerPos: LayerPos;
  backdropPos: BackdropPos;
  backdropScrollWidth: number;
  backdropScrollHeight: number;
  /** The video fitted into the frame (frame pixels). */
  videoPos: LayerPos;
}

export function initialGeometry(): PreviewGeometry {
  return {
    contentLayerPos: { x: 0, y: 0, width: 0, height: 0, scale: 1 },
    backdropPos: { x: 0, y: 0, width: 0, height: 0, scale: 1, cropX: 0, cropY: 0, cropWidth: 0, cropHeight: 0 },
    backdropScrollWidth: 0,
    backdropScrollHeight: 0,
    videoPos: { x: 0, y: 0, width: 0, height: 0, scale: 1 }
  };
}

const positive = (v: number) => Number.isFinite(v) && v > 0;

/**
 * The geometry for a frame of W × H on a stage of Sw × Sh, from the present geometry (its
 * `videoPos` holds the video's last fitted size, whose ratio is the video's). Zero sizes
 * (no size applied yet, the video's size unknown) give no visible frame and change
 * nothing else.
 */
export function updatePreview(
  W: number,
  H: number,
  stageWidth: number,
  stageHeight: number,
  current: PreviewGeometry
): PreviewGeometry {
  // Plain copies: the present geometry may be a page store's reactive state.
  const next: PreviewGeometry = {
    contentLayerPos: { ...current.contentLayerPos },
    backdropPos: { ...current.backdropPos },
    backdropScrollWidth: current.backdropScrollWidth,
    backdropScrollHeight: current.backdropScrollHeight,
    videoPos: { ...current.videoPos }
  };
  if (!positive(W) || !positive(H)) {
    next.contentLayerPos = { x: 0, y: 0, width: 0, height: 0, scale: 0 };
    return next;
  }
  const n = Math.max(0, Math.min(stageWidth / W, stageHeight / H));
  next.contentLayerPos =
    n > 0
      ? { x: (stageWidth / n - W) / 2 * n, y: (stageHeight / n - H) / 2 * n, width: W, height: H, scale: n }
      : { x: 0, y: 0, width: W, height: H, scale: 0 };

  const vw = current.videoPos.width;
  const vh = current.videoPos.height;
  if (!positive(vw) || !positive(vh)) return next;
  const r = vw / vh;
  if (r > W / H) {
    next.backdropScrollHeight = H;
    next.backdropScrollWidth = H * r;
    next.backdropPos = { ...next.backdropPos, width: W, height: H, scale: 1, cropX: next.backdropScrollWidth / 2 - W / 2, cropY: 0, cropWidth: W, cropHeight: H };
    const factor = W / vw;
    const height = vh * factor;
    next.videoPos = { ...next.videoPos, width: W, height, x: 0, y: (H - height) / 2 };
  } else {
    next.backdropScrollWidth = W;
    next.backdropScrollHeight = W / r;
    next.backdropPos = { ...next.backdropPos, width: W, height: H, scale: 1, cropX: 0, cropY: next.backdropScrollHeight / 2 - H / 2, cropWidth: W, cropHeight: H };
    const factor = H / vh;
    const width = vw * factor;
    next.videoPos = { ...next.videoPos, width, height: H, x: (W - width) / 2, y: 0 };
  }
  return next;
}
