// What the error page shows for a status and an error message.

export type ErrorKind = 'forbidden' | 'notfound' | 'server' | 'client';

export function errorKind(status: number): ErrorKind {
  if (status === 403) return 'forbidden';
  if (status === 404) return 'notfound';
  if (status >= 500) return 'server';
  return 'client';
}

const TEXTS: Record<ErrorKind, { emoji: string; heading: string; text: string }> = {
  forbidden: { emoji: '🚫', heading: '访问被禁止', text: '您没有权限访问此页面' },
  notfound: { emoji: '📄', heading: '页面未找到', text: '您访问的页面不存在' },
  server: { emoji: '⚠️', heading: '服务器错误', text: '服务器遇到了问题，请稍后再试' },
  client: { emoji: '❌', heading: '出现错误', text: '系统遇到了问题，请稍后再试' }
};

export function errorView(status: number, message: string | undefined) {
  const kind = errorKind(status);
  return {
    kind,
    status,
    title: '错误 ' + status + ' | MRV Client',
    ...TEXTS[kind],
    detail: message ? message : '发生了未知错误'
  };
}
