// What the start-up bench needs of the system to turn process start times into epoch times.
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

// The boot time to the hundredth of a second: "btime" of /proc/stat is whole seconds,
// which put every start up to a second early. The uptime is read twice around the
// clock and the closer pair taken.
function bootTimeMs() {
  let best = null;
  for (let i = 0; i < 5; i++) {
    const before = Date.now();
    const up = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
    const after = Date.now();
    if (!best || after - before < best.spread) best = { spread: after - before, boot: (before + after) / 2 - up };
  }
  return best.boot;
}

let ticks = 100;
try {
  ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
} catch {
  // the usual value
}
export const os = { bootTimeMs: bootTimeMs(), clockTicks: ticks };
