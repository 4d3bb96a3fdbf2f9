// Texts of the subtitle-removal pages that more than one place shows.

/** The notes of the tool: the header's help and the submission's confirmation. */
export const TOOL_NOTES = [
  '设置字幕区域时，尽可能贴合字幕实际区域，效果更佳。',
  '字幕区域是全局设置，所有素材共享。',
  '任务提交后，将由云端处理，无法中止。',
  '任务提交后，可以退出本页面、使用其他功能、关闭软件，不影响任务进度。可以随时回到本页面，查看任务进度或下载结果。',
  '任务成功后，请在24小时内下载，超时将无法下载，只能重新提交任务。'
] as const;

/** The editor's hints while the workspace holds no task. */
export const EMPTY_WORKSPACE_HINTS = [
  '请拖入素材',
  '可以同时拖入多个文件、多个文件夹',
  '支持大小500MB以内、时长5分钟以内的视频素材',
  '由于擦除字幕是批量操作，请确保导入素材的比例相等'
] as const;

export const DROP_HINT = '释放鼠标即可导入素材';
export const AREA_HINT = '调整擦除区域数量、范围时仅影响当前素材，保存模板可跨素材复用';
export const LEAVE_QUESTION = '字幕擦除任务尚未提交导出，确定返回？';
export const WORKSPACE_ROUTE = '/remove/subtitle/workspace';
export const JOBS_ROUTE = '/remove/subtitle/jobs';
