// Short notices of the frame's pages (until the shared notices are wired in here).
export function showNotice(kind: 'success' | 'error', message: string): void {
  if (kind === 'error') console.error(message);
  else console.log(message);
}
