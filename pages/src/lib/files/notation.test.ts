import { describe, expect, it } from 'vitest';
import { record } from '../tools/compose/testing/media';
import { decipherText } from './cipher';
import { notationFromMedia, notationOfRecord, notationText, parseNotation, writeNotation, type ServiceMedia } from './notation';
import type { TextFiles } from './textFiles';

const media: ServiceMedia & Record<string, unknown> = {
  id: 'rec-1',
  contentSum: 'c',
  audioCaches: [{ absPath: '/tmp/soundtrack-1.m4a' }],
  type: 'video',
  infoSum: 'abc',
  audioCount: 1,
  videoCount: 1,
  original: { absPath: '/m/talk.mp4', dir: '/m', base: 'talk.mp4', ext: '.mp4', name: 'talk', size: 42 },
  info: {
    audioStreams: [{ codec_name: 'aac', duration: 9, bit_rate: 1, sample_fmt: 'fltp', sample_rate: 48000, channels: 2, channel_layout: 'stereo', bits_per_sample: 0, extra: 1 }],
    videoStreams: [{ codec_name: 'h264', duration: 9, bit_rate: 2, fps: 25, width: 640, height: 360, pix_fmt: 'yuv420p', raw_rotation: 90, duration_ts: 9, time_scale: 1 }],
    format: { start_time: 0, duration: 9, bit_rate: 3, min_duration: 8.5, start_time_code: '01:00:00:00', format_name: 'mov' }
  }
};

describe('media notations', () => {
  it('snapshots the service record in camelCase, one clip per kept stretch, in the file order of keys', () => {
    const n = notationFromMedia(media, [{ start: 1, duration: 2.25 }, { start: 5, duration: 0 }], 'uuid-1');
    expect(Object.keys(n)).toEqual(['id', 'type', 'isNotation', 'clips', 'duration']);
    expect(n).toMatchObject({ id: 'uuid-1', type: 'video', isNotation: true, duration: 2.25 });
    const clip = n.clips[0];
    expect(Object.keys(clip)).toEqual(['info', 'infoSum', 'original', 'audioCount', 'videoCount', 'type', 'start', 'end', 'speed', 'muted', 'volume', 'flipX', 'flipY', 'rotate', 'zoom']);
    expect(clip.info.audioStreams[0]).toEqual({ codecName: 'aac', duration: 9, bitRate: 1, sampleFmt: 'fltp', sampleRate: 48000, channels: 2, channelLayout: 'stereo', bitsPerSample: 0 });
    expect(clip.info.videoStreams[0]).toEqual({ codecName: 'h264', duration: 9, bitRate: 2, fps: 25, width: 640, height: 360, pixFmt: 'yuv420p', rawRotation: 90 });
    expect(clip.info.format).toEqual({ startTime: 0, duration: 9, bitRate: 3, minDuration: 8.5, startTimeCode: '01:00:00:00' });
    expect(clip.original).toEqual({ path: '/m/talk.mp4', dir: '/m', base: 'talk.mp4', ext: '.mp4', name: 'talk', size: 42 });
    expect([clip.start, clip.end, n.clips[1].start, n.clips[1].end]).toEqual([1, 3.25, 5, 5]);
    expect(notationText(n)).not.toMatch(/audioCaches|contentSum|rec-1/);
    expect(parseNotation(notationText(n))).toEqual(n);
  });

  it('a source whose silence removal kept nothing has no clips and duration 0', () => {
    expect(notationFromMedia(media, [], 'u')).toMatchObject({ clips: [], duration: 0 });
  });

  it('wraps a probed file as one clip over the whole file', () => {
    const r = record('/m/a.mp4', { duration: 7.5 });
    const n = notationOfRecord(r, 'u2');
    expect(n).toMatchObject({ id: 'u2', type: 'video', isNotation: false, duration: 7.5 });
    expect(n.clips).toHaveLength(1);
    expect(n.clips[0]).toMatchObject({ start: 0, end: 7.5, speed: 1, muted: false, volume: 1, flipX: false, flipY: false, rotate: 0, zoom: 1 });
  });

  it.each([
    ['no JSON', '{'],
    ['a list', '[]'],
    ['an unknown type', '{"id":"x","type":"image","clips":[],"duration":0}'],
    ['a clip without source', '{"id":"x","type":"audio","clips":[{"info":{"audioStreams":[],"videoStreams":[],"format":{}},"start":0,"end":1}],"duration":1}'],
    ['no duration', '{"id":"x","type":"audio","clips":[]}']
  ])('refuses %s', (_what, text) => {
    expect(() => parseNotation(text)).toThrow(/not a media notation/);
  });
});

describe('writing notations', () => {
  it('writes the enciphered notation beside the name of its source, never over an earlier one', async () => {
    const written = new Map<string, string>([['/out/talk.mp4.mrvmn', 'earlier']]);
    const files: TextFiles = {
      readTextFile: async (p) => written.get(p)!,
      writeTextFile: async (p, t) => void written.set(p, t),
      exists: async (p) => written.has(p)
    };
    const n = notationFromMedia(media, [{ start: 0, duration: 1 }], 'u');
    const path = await writeNotation('/out', 'talk.mp4', n, { files, passPhrase: 'p4ss词语' });
    expect(path).toBe('/out/talk.mp4 (1).mrvmn');
    expect(written.get('/out/talk.mp4.mrvmn')).toBe('earlier');
    expect(parseNotation(await decipherText(written.get(path)!, 'p4ss词语'))).toEqual(n);
  });
});
