// The waveform editor's work per display frame for a two-hour recording at 48 kHz
// (1.35 million pixels of peaks, 3000 clips), without the canvas: `make bench` runs it.
import { bench, describe } from 'vitest';
import { autoLevel } from './levels';
import type { Peaks } from './peaks';
import { seeded } from './testing';
import { TrackUI, type PathSink } from './trackUI';

const PIXELS = 1_350_000;
const random = seeded(1);
const min = new Int16Array(PIXELS);
const max = new Int16Array(PIXELS);
for (let i = 0; i < PIXELS; i++) {
  const v = Math.floor(random() * 128);
  min[i] = -v;
  max[i] = v;
}
const wave: Peaks = { sampleRate: 48000, samplesPerPixel: 256, bits: 8, length: PIXELS, min, max };
const clips = Array.from({ length: 3000 }, (_, i) => ({ start: i * 2.4, duration: 2.4, keep: i % 2 === 0 }));
const task = { duration: 7200, sampleRate: 48000, wave, clips };
const sink: PathSink = { moveTo() {}, lineTo() {}, closePath() {} };

function drawFrame(ui: TrackUI, position: number): void {
  const f = ui.frame(position, true);
  ui.renderer.drawWave(sink, ui.timeIn, ui.timeOut);
  ui.renderer.drawOverviewWave(sink);
  for (const i of f.visible) ui.renderer.computeFragmentPosition(clips[i], ui.timeIn, ui.timeOut);
}

describe('two-hour recording', () => {
  const ui = TrackUI.create(1500, 240, task);
  let t = 3000;
  bench('one frame while playing (model + path + clip rectangles)', () => {
    t += 1 / 60;
    drawFrame(ui, t);
  });

  const zoomed = TrackUI.create(1500, 240, task);
  let out = true;
  bench('one zoom step and the frame after it', () => {
    if (zoomed.range >= 600) out = false;
    if (zoomed.range <= zoomed.minRange) out = true;
    if (out) zoomed.zoomOut();
    else zoomed.zoomIn();
    drawFrame(zoomed, 3000);
  });

  bench('building a view (pyramid, overview)', () => {
    TrackUI.create(1500, 240, { ...task, wave: { ...wave } });
  }, { iterations: 5 });

  bench('automatic level', () => {
    autoLevel(wave);
  }, { iterations: 5 });
});
