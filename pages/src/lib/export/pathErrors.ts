// Failures of file operations shown to the user name the file or folder they are about:
// the system's own text ("Operation not permitted (os error 1)") says nothing of where.
import { errorText } from '../native';

/**
 * The failure of an operation on `path`, as an error whose message names the path: the
 * failure's own text when it names it already, else `what` + the path + "：" + that text.
 */
export function failureAbout(reason: unknown, path: string, what = ''): Error {
  const text = errorText(reason);
  if (path && text.includes(path)) return reason instanceof Error ? reason : new Error(text);
  return new Error(`${what ? what + ' ' : ''}${path}：${text}`);
}
