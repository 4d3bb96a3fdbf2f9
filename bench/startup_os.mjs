// What the start-up bench needs of the system to turn process start times into epoch times.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const btime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
let ticks = 100;
try {
  ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
} catch {
  // the usual value
}
export const os = { bootTimeMs: btime * 1000, clockTicks: ticks };
