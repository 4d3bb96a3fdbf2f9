// Dated names of the files and folders the compose tools write, and the rule that a new
// one never replaces an earlier one of the same minute.

/**
 * The display name, "_", then the local month, day, hour (0–23) and minute without leading
 * zeros, each followed by 月, 日, 时 and 分: 章节混剪_3月7日9时5分.
 */
export function datedName(displayName: string, when: Date): string {
  return `${displayName}_${when.getMonth() + 1}月${when.getDate()}日${when.getHours()}时${when.getMinutes()}分`;
}

/** `folder` joined with a file name (one "/" between them). */
export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  return (folder.endsWith('/') ? folder : folder + '/') + name;
}

const MAX_NUMBERED = 10000;

/**
 * A path in `folder` for stem + ext that nothing occupies yet: the plain name first, then
 * stem + " (1)" + ext, " (2)", … A name taken by a file or a folder counts as occupied.
 */
export async function unusedPath(
  folder: string,
  stem: string,
  ext: string,
  exists: (path: string) => Promise<boolean>
): Promise<string> {
  let candidate = joinPath(folder, stem + ext);
  for (let n = 1; await exists(candidate); n++) {
    if (n > MAX_NUMBERED) throw new Error(`no free name for "${stem}${ext}" in ${folder}`);
    candidate = joinPath(folder, `${stem} (${n})${ext}`);
  }
  return candidate;
}
