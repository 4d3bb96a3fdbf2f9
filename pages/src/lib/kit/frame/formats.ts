// Export formats several tool pages share.
import type { ExportFormat } from './ExportDialog.svelte';

/** "导出媒体文件": one new video per job, delivered by `deliver`. */
export function mediaExportFormat(deliver: () => Promise<unknown>): ExportFormat {
  return { value: 'media', name: '导出媒体文件', description: '格式、参数同原文件，可直接播放。', deliver };
}
