// The web service's local stand-in answers the timeline requests the task-table page sends.
import { writable } from 'svelte/store';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHAPTER_DUB, FULL_DUB } from '../../files/taskTable';
import { createAccountApi, SESSION_EXPIRED } from '../../web/api';
import { defaultVariantConfig, videoEntries } from './engine';
import { loadComposeAssets } from './loader';
import { seededRandom } from './random';
import { TIMELINE_ROUTES } from './resolve';
import { FakeDisk } from './testing/disk';
import { record } from './testing/media';

const standinModule = new URL('../../../../../tests/standin/server.mjs', import.meta.url).href;

let standin: { base: string; close: () => Promise<unknown> };
beforeAll(async () => {
  // Loaded at run time: the stand-in is plain JavaScript outside the pages' type checking.
  const { startStandin } = await import(/* @vite-ignore */ standinModule);
  standin = await startStandin(0);
});
afterAll(async () => {
  await standin?.close();
});

const entry = (path: string, start = 0, end = 2) => ({ path, duration: 9, fps: 30, channels: 2, startTimeCode: '', start, end });
const sequence = {
  chapters: [
    { dubs: [entry('/d/配音.m4a')], handleVideoMode: 'trim-both', videos: [entry('/v/a b.mp4', 1, 3), entry('/v/c.mp4')], muteVideo: false },
    { dubs: [], handleVideoMode: 'trim-both', videos: [entry('/v/d.mp4')], muteVideo: true }
  ],
  bgmList: [entry('/m/s.mp3', 0, 30)],
  handleBGMMode: 'loop',
  bgmVolume: 70,
  bgmStartChapter: 1
};

function api(token: string) {
  const store = writable(token);
  return { store, client: createAccountApi((u, i) => fetch(u, i), store, (p) => standin.base + '/api' + p) };
}

describe('stand-in timeline routes', () => {
  it.each([CHAPTER_DUB, FULL_DUB] as const)('%s: a small OpenTimelineIO document per request', async (tool) => {
    const { client } = api('standin-account-token');
    const answer = await client.post(TIMELINE_ROUTES[tool], { sequence, fps: 30 });
    expect(answer.status).toBe(200);
    const doc = JSON.parse(await answer.text());
    expect(doc.OTIO_SCHEMA).toBe('Timeline.1');
    const [video, dubs, music] = doc.tracks.children;
    expect(video.kind).toBe('Video');
    expect(video.children.map((c: { name: string }) => c.name)).toEqual(['a b.mp4', 'c.mp4', 'd.mp4']);
    expect(video.children[0].source_range.start_time.value).toBe(30);
    expect(video.children[0].media_references.DEFAULT_MEDIA.target_url).toBe('file:///v/a%20b.mp4');
    expect(dubs.children).toHaveLength(1);
    expect(music.children[0].source_range.duration.value).toBe(900);
  });

  it('a wrong token is answered 401, which the client turns into its own error and forgets the token', async () => {
    const { client, store } = api('wrong');
    await expect(client.post(TIMELINE_ROUTES[CHAPTER_DUB], { sequence, fps: 30 })).rejects.toThrow(SESSION_EXPIRED);
    let now = '?';
    store.subscribe((v) => (now = v))();
    expect(now).toBe('');
  });

  it('refuses a body that is no timeline request', async () => {
    const { client } = api('standin-account-token');
    expect((await client.post(TIMELINE_ROUTES[FULL_DUB], { sequence: {}, fps: 30 })).status).toBe(400);
    expect((await client.post(TIMELINE_ROUTES[FULL_DUB], { sequence, fps: 'x' })).status).toBe(400);
  });
});

describe('a Matroska screen recording in a timeline', () => {
  // As probe_media answers for a 40 s MKV recording: its streams had no duration of their own
  // and took their DURATION tags (40.02 s, 40.001 s); the shorter is the recording's length.
  const mkv = record('/w/03/screen.mkv', { duration: 40.02 });
  mkv.info.audioStreams[0].duration = 40.001;
  mkv.info.format.minDuration = 40.001;
  const camera = record('/w/03/camera.mp4', { duration: 10 });

  it('is loaded at its length and holds that length in the request and the timeline', async () => {
    const disk = new FakeDisk().file('/w/03/screen.mkv', mkv).file('/w/03/camera.mp4', camera);
    let n = 0;
    const { assets } = await loadComposeAssets(['/w/03/screen.mkv', '/w/03/camera.mp4'], new Set(['video']), () => {}, {
      native: disk,
      uuid: () => `u${++n}`,
      decipher: async (t) => t
    });
    expect(assets.map((a) => a.duration)).toEqual([40.001, 10]);
    const videos = assets.flatMap((a) => videoEntries(seededRandom(1), a, defaultVariantConfig(), 'None'));
    expect(videos.map((v) => [v.path, v.start, v.end, v.duration])).toEqual([
      ['/w/03/screen.mkv', 0, 40.001, 40.001],
      ['/w/03/camera.mp4', 0, 10, 10]
    ]);
    const { client } = api('standin-account-token');
    const answer = await client.post(TIMELINE_ROUTES[CHAPTER_DUB], {
      sequence: { ...sequence, chapters: [{ dubs: [], handleVideoMode: 'trim-both', videos, muteVideo: false }], bgmList: [] },
      fps: 30
    });
    expect(answer.status).toBe(200);
    const [track] = JSON.parse(await answer.text()).tracks.children;
    const frames = track.children.map((c: { name: string; source_range: { duration: { value: number } } }) => [c.name, c.source_range.duration.value]);
    // 40.001 s and 10 s at 30 frames a second: the whole row lasts 50 s, the recording in it.
    expect(frames).toEqual([
      ['screen.mkv', 1200],
      ['camera.mp4', 300]
    ]);
  });
});

