// Export formats that several tool pages offer in their export dialog.

/** "导出媒体文件": one media file per source, delivered by the page's batch. */
export function mediaExportFormat(deliver: () => Promise<unknown>) {
  return { value: 'media', name: '导出媒体文件', description: '格式、参数同原文件，可直接播放。', deliver };
}
