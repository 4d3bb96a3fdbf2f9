// The background pictures of the video-on-picture page: a list of paths in the order
// added, without repeats.

/** The file chooser's filter of the picture button. */
export const imageFilters = Object.freeze([{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'gif'] }]);

export const NO_NEW_IMAGES = '没有新图片，已全部跳过';

export function importedImagesText(added: number): string {
  return `成功导入${added}张图片，已自动跳过重复图片`;
}

export interface ImagesAdded {
  /** The list with the new paths appended in the chosen order. */
  images: string[];
  /** How many paths were new. */
  added: number;
  /** The picture to show: the first chosen one, or null when nothing was new. */
  current: string | null;
  /** The notice for the user. */
  notice: string;
}

/**
 * Adds chosen paths: a path already listed (the same text) is skipped, as is a repeat
 * within the choice. With something new, the first chosen path becomes the one shown,
 * even when it was itself a repeat.
 */
export function addImages(images: readonly string[], chosen: readonly string[]): ImagesAdded {
  const next = [...images];
  const seen = new Set(images);
  for (const path of chosen) {
    if (seen.has(path)) continue;
    seen.add(path);
    next.push(path);
  }
  const added = next.length - images.length;
  if (added === 0) return { images: next, added, current: null, notice: NO_NEW_IMAGES };
  return { images: next, added, current: chosen[0], notice: importedImagesText(added) };
}

/** The list without `path`. */
export function removeImage(images: readonly string[], path: string): string[] {
  return images.filter((p) => p !== path);
}
