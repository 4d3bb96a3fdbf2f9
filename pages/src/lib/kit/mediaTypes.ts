// The two media kinds and the open-file dialog's filters (the endings the media service
// accepts on import).
import type { MediaType as MediaTypeName } from '../media/types';

export const MediaType = Object.freeze({ AUDIO: 'audio', VIDEO: 'video' } as const satisfies Record<string, MediaTypeName>);

export const audioExtensions = Object.freeze(['aac', 'ac3', 'alac', 'flac', 'm4a', 'mkv', 'mp3', 'ogg', 'wav', 'weba']);
export const videoExtensions = Object.freeze(['avi', 'dav', 'flv', 'm4v', 'mkv', 'mov', 'mp4', 'mts', 'mxf', 'webm', 'wmv']);

/** One filter of the open-file dialog: a display name and endings without dot. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

export const audioFilters: readonly DialogFilter[] = Object.freeze([{ name: '音频', extensions: [...audioExtensions] }]);
export const videoFilters: readonly DialogFilter[] = Object.freeze([{ name: '视频', extensions: [...videoExtensions] }]);
export const mediaFilters: readonly DialogFilter[] = Object.freeze([
  { name: '音频或视频', extensions: [...audioExtensions, ...videoExtensions] },
  audioFilters[0],
  videoFilters[0]
]);
