// The memory of the application's processes as /proc tells it: the application itself and its
// web view's process, their resident and peak resident memory, and setting the peak back.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';

/** The application of this run and its web view's process (a child named WebKitWebProcess). */
export function appProcesses(h) {
  const [app] = h.pidsNamed('Morvane');
  const children = (pid) =>
    readdirSync('/proc')
      .filter((n) => /^\d+$/.test(n))
      .filter((n) => {
        try {
          return readFileSync(`/proc/${n}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1] === String(pid);
        } catch {
          return false;
        }
      })
      .map(Number);
  const all = [];
  const walk = (pid) => children(pid).forEach((c) => (all.push(c), walk(c)));
  if (app) walk(app);
  const named = (name) => all.filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name;
    } catch {
      return false;
    }
  });
  return { app, web: named('WebKitWebProces')[0] ?? h.pidsNamed('WebKitWebProces')[0] };
}

/** Resident and peak resident memory of a process in MB (the peak since the last reset). */
export function memory(pid) {
  if (!pid) return { rss: NaN, peak: NaN };
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const mb = (key) => Math.round(Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(s) || [])[1] || NaN) / 1024);
  return { rss: mb('VmRSS'), peak: mb('VmHWM') };
}

/** Sets a process's peak resident memory back to what it holds now (false when refused). */
export function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}
