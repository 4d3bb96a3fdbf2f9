// Output folders of the three output modes.

export type OutputMode = 'beside_asset' | 'flat' | 'hierarchy';

const SEP = '/';

function components(path: string): string[] {
  return path.split(SEP).filter((c) => c !== '');
}

/**
 * The deepest folder common to all: "" for none, the folder itself for one, otherwise
 * the longest run of leading path components they share (compared whole and exactly),
 * as an absolute path; the root "/" when they share none.
 */
export function findCommonAncestor(folders: readonly string[]): string {
  if (folders.length === 0) return '';
  if (folders.length === 1) return folders[0];
  const split = folders.map(components);
  const common: string[] = [];
  for (let i = 0; i < split[0].length; i++) {
    const c = split[0][i];
    if (!split.every((parts) => i < parts.length && parts[i] === c)) break;
    common.push(c);
  }
  return SEP + common.join(SEP);
}

function join(base: string, rest: string[]): string {
  if (rest.length === 0) return base;
  const trimmed = base.length > 1 ? base.replace(/\/+$/, '') : base;
  return (trimmed === SEP ? '' : trimmed) + SEP + rest.join(SEP);
}

/**
 * The output folder of a source in "hierarchy" mode: the export folder joined with the
 * source folder's path below the common ancestor (the export folder itself when the
 * source folder is the ancestor); without an ancestor, with the source folder's whole path.
 */
export function hierarchyFolder(sourceDir: string, exportFolder: string, ancestor: string): string {
  const folder = components(sourceDir);
  if (!ancestor) return join(exportFolder, folder);
  const base = components(ancestor);
  const under = base.length <= folder.length && base.every((c, i) => folder[i] === c);
  // A folder outside the ancestor keeps its whole path rather than escaping the export folder.
  return join(exportFolder, under ? folder.slice(base.length) : folder);
}

/** Another name for `findCommonAncestor`. */
export const commonAncestor = findCommonAncestor;
/** Another name for `hierarchyFolder`. */
export const hierarchyOutputDir = hierarchyFolder;

/** Where a source's results go under the output mode. */
export function outputDirOf(sourceDir: string, mode: string, exportFolder: string, ancestor: string): string {
  if (mode === 'beside_asset') return sourceDir;
  if (mode === 'hierarchy') return hierarchyFolder(sourceDir, exportFolder, ancestor);
  return exportFolder;
}
