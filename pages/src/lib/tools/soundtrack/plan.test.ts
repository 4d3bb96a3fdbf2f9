import { describe, expect, it } from 'vitest';
import { modeFlags, planBuffer, previewGain, resampledLength, timeInBuffer, volumeFactor } from './plan';
import { PreviewAudio } from './previewAudio';
import { FakeBuffer, fakeAudio } from './testing';

const file = (seconds: number, sampleRate: number, numberOfChannels = 2) => ({
  sampleRate,
  length: seconds * sampleRate,
  numberOfChannels
});

describe('preview buffer plan', () => {
  it('joins 10 s, 20 s and 5 s at 44100, 48000 and 44100 Hz into 35 s at 44100 Hz, the 48 kHz file resampled', () => {
    const plan = planBuffer([file(10, 44100), file(20, 48000), file(5, 44100)])!;
    expect(plan.sampleRate).toBe(44100);
    expect(plan.length / plan.sampleRate).toBe(35);
    expect(plan.parts).toEqual([
      { offset: 0, length: 441000, resample: false },
      { offset: 441000, length: 882000, resample: true },
      { offset: 1323000, length: 220500, resample: false }
    ]);
  });

  it('takes the widest channel count and the lowest rate wherever they stand', () => {
    const plan = planBuffer([file(1, 48000, 1), file(1, 22050, 2), file(1, 44100, 1)])!;
    expect([plan.sampleRate, plan.numberOfChannels, plan.length]).toEqual([22050, 2, 3 * 22050]);
    expect(plan.parts.map((p) => p.resample)).toEqual([true, false, true]);
  });

  it('has nothing to join for an empty list', () => expect(planBuffer([])).toBeNull());

  it.each([
    [48000, 48000, 44100, 44100],
    [1001, 48000, 44100, 919],
    [44100, 44100, 44100, 44100],
    [1, 48000, 8000, 0]
  ])('%s samples from %s Hz to %s Hz → %s', (length, from, to, out) => expect(resampledLength(length, from, to)).toBe(out));
});

describe('time in the preview buffer', () => {
  it.each([
    [80, 35, 10],
    [10, 35, 10],
    [35, 35, 0],
    [70.5, 35, 0.5],
    [0, 35, 0],
    [-3, 35, 0],
    [Number.NaN, 35, 0],
    // a buffer without duration: the start, never a loop that cannot end
    [80, 0, 0],
    [1e12, 0, 0],
    [80, Number.NaN, 0],
    [80, -1, 0]
  ])('position %s in a %s s buffer → %s', (t, d, out) => expect(timeInBuffer(t, d)).toBe(out));
});

describe('preview gain', () => {
  it.each([
    [100, false, 10, 35, 1],
    [50, false, 10, 35, 0.5],
    [100, false, 40, 35, 0],
    [100, false, 35, 35, 1],
    [100, true, 40, 35, 1],
    [150, true, 0, 35, 1.5],
    [Number.NaN, true, 0, 35, 0]
  ])('volume %s, loop %s, from %s s of %s s → %s', (volume, loop, t, d, gain) => expect(previewGain(volume, loop, t, d)).toBe(gain));

  it('sends the same factor the preview plays with', () => {
    expect([volumeFactor(100), volumeFactor(50), volumeFactor(150)]).toEqual([1, 0.5, 1.5]);
  });
});

describe('processing modes', () => {
  it.each([
    ['overlay', false, true],
    ['replace', true, true],
    ['remove', true, false]
  ])('%s → muteOriginal %s, overlayAudio %s', (mode, muteOriginal, overlayAudio) =>
    expect(modeFlags(mode)).toEqual({ muteOriginal, overlayAudio })
  );
});

describe('PreviewAudio', () => {
  it('joins a mono and a resampled stereo file; the second channel is silent during the mono file', async () => {
    const { ports, offline } = fakeAudio({
      'a:mono': new FakeBuffer(1, 4, 44100, () => 1),
      'a:stereo': new FakeBuffer(2, 8, 48000, (ch) => (ch === 0 ? 2 : 3))
    });
    const audio = new PreviewAudio(ports);
    // The stereo file's record knows its rate: it is decoded at that rate, then rendered at 44100 Hz.
    expect(await audio.rebuild([{ url: 'a:mono', name: 'm.wav' }, { url: 'a:stereo', name: 's.mp3', sampleRate: 48000 }])).toBe(true);
    const b = audio.buffer!;
    expect([b.sampleRate, b.numberOfChannels, b.length]).toEqual([44100, 2, 4 + 7]);
    expect([...b.getChannelData(0)]).toEqual([1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2]);
    expect([...b.getChannelData(1)]).toEqual([0, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3]);
    expect(offline.map((o) => [o.channels, o.length, o.rate])).toEqual([
      [1, 1, 48000],
      [2, 7, 44100]
    ]);
  });

  it('keeps the later of two rebuilds when the earlier ends last', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const { ports } = fakeAudio({ 'a:1': new FakeBuffer(1, 10, 10), 'a:2': new FakeBuffer(1, 20, 10) }, { 'a:1': slow });
    const audio = new PreviewAudio(ports);
    const first = audio.rebuild([{ url: 'a:1', name: '1' }]);
    expect(await audio.rebuild([{ url: 'a:2', name: '2' }])).toBe(true);
    release();
    expect(await first).toBe(false);
    expect(audio.duration).toBe(2);
  });

  it('names a file that cannot be decoded', async () => {
    const { ports } = fakeAudio({});
    await expect(new PreviewAudio(ports).rebuild([{ url: 'a:x', name: '坏 文件.m4a' }])).rejects.toThrow('音频素材「坏 文件.m4a」无法预览');
  });

  it('plays from the resume point with the gain, loop flag and one sounding player at a time', async () => {
    const { ports, contexts } = fakeAudio({ 'a:1': new FakeBuffer(2, 350, 10) });
    const audio = new PreviewAudio(ports);
    await audio.rebuild([{ url: 'a:1', name: '1' }]);
    const ctx = contexts[0];
    audio.pauseAt(80);
    expect(audio.startTime).toBe(10);
    audio.playFrom(80, true, 50);
    const [first] = ctx.sources;
    expect([first.started, first.loop, ctx.gain.gain.value, ctx.state]).toEqual([[0, 10], true, 0.5, 'running']);
    audio.playFrom(40, false, 100);
    expect(first.stopped).toBe(true);
    expect(ctx.gain.gain.value).toBe(0);
    expect(audio.state().playing).toBe(true);
    audio.rewind();
    expect([ctx.sources[1].stopped, audio.startTime, audio.state().playing]).toEqual([true, 0, false]);
  });

  it('has nothing to play for an empty list or a list without samples', async () => {
    const { ports, contexts } = fakeAudio({ 'a:empty': new FakeBuffer(1, 0, 44100) });
    const audio = new PreviewAudio(ports);
    await audio.rebuild([{ url: 'a:empty', name: 'e' }]);
    expect(audio.buffer).toBeNull();
    audio.pauseAt(80);
    audio.playFrom(80, true, 100);
    expect([audio.startTime, contexts[0].sources.length]).toEqual([0, 0]);
    await audio.rebuild([]);
    expect(audio.buffer).toBeNull();
  });
});
