// The web service's local stand-in answers the timeline requests the task-table page sends.
import { writable } from 'svelte/store';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHAPTER_DUB, FULL_DUB } from '../../files/taskTable';
import { createAccountApi, SESSION_EXPIRED } from '../../web/api';
import { TIMELINE_ROUTES } from './resolve';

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
