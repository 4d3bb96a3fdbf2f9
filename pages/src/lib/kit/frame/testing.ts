// Doubles of the frame's ports for tests of a page's store: an import that answers the
// given records, no dialogs, a fixed export folder that passes its check.
import type { Media } from '../../media/types';
import type { ToolPagePorts } from './ports';

export const quietProgress = { open() {}, update() {}, close() {} };

export function testFramePorts(
  createAssets: (paths: readonly string[], held: readonly string[]) => Promise<Media[]> | Media[],
  { exportFolder = '/exports', outputMode = 'flat', toSrc = (p: string) => p } = {}
): ToolPagePorts {
  return {
    media: { createAssets: async (_route, paths, held) => createAssets(paths, held) },
    progress: quietProgress,
    toSrc,
    batch: {
      exportFolder: () => exportFolder,
      outputMode: () => outputMode,
      checkExportFolder: async () => true,
      makeFolder: async () => {},
      progress: quietProgress,
      publish() {}
    }
  };
}
