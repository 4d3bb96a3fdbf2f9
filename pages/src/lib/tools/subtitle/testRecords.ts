// Media records for the subtitle-removal tests.
import type { VideoRecord } from './workspace';

export function record(
  path: string,
  o: { width?: number; height?: number; rotation?: number; size?: number; duration?: number; codec?: string; video?: boolean } = {}
): VideoRecord {
  const base = path.slice(path.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  const name = dot > 0 ? base.slice(0, dot) : base;
  const ext = dot > 0 ? base.slice(dot) : ''; // as given, to test lower-casing
  return {
    info: {
      videoStreams:
        o.video === false ? [] : [{ width: o.width ?? 1920, height: o.height ?? 1080, codecName: o.codec ?? 'h264', rawRotation: o.rotation ?? 0 }],
      format: { duration: o.duration ?? 10 }
    },
    original: { path, name, ext, base, size: o.size ?? 1000 }
  };
}
