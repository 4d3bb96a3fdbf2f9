// The stand-in's four editing-program routes, over HTTP.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startStandin } from './server.mjs';

/** Checks that a text is one well-formed XML element tree; answers the root's name. */
function xmlRoot(text) {
  const body = text.replace(/^<\?xml[^>]*\?>\s*/, '').replace(/^<!DOCTYPE[^>]*>\s*/, '');
  const stack = [];
  let root = null;
  let last = 0;
  const tag = /<(\/?)([A-Za-z_][\w.-]*)((?:\s+[\w:.-]+="[^"<]*")*)\s*(\/?)>/g;
  for (let m; (m = tag.exec(body)); ) {
    const between = body.slice(last, m.index);
    assert.ok(!/[<>]/.test(between) && !/&(?!(lt|gt|amp|quot|apos|#\d+);)/.test(between), `bad text before ${m[0]}`);
    last = tag.lastIndex;
    const [, close, name, , selfClose] = m;
    if (close) assert.equal(stack.pop(), name, `unbalanced </${name}>`);
    else {
      if (stack.length === 0) {
        assert.equal(root, null, 'more than one root element');
        root = name;
      }
      if (!selfClose) stack.push(name);
    }
  }
  assert.equal(body.slice(last).trim(), '', 'text after the root element');
  assert.deepEqual(stack, [], 'unclosed elements');
  return root;
}

const clips = [
  { start: 0, duration: 1.5, keep: true },
  { start: 1.5, duration: 0.75, keep: false },
  { start: 2.25, duration: 10.25, keep: true }
];
const common = { duration: 12.5, absPath: '/home/u/录音 & 草稿/talk.mp4', name: 'talk', base: 'talk.mp4' };
const bodies = {
  premiere: { ...common, channels: 2, sampleRate: 48000, bitsPerSample: 0, width: 1080, height: 1920, fps: 29.97, clips, enableSilentClips: false },
  'final-cut-pro': { ...common, type: 'video', channels: 2, sampleRate: 48000, bitsPerSample: 0, width: 1080, height: 1920, fps: 29.97, durationTS: 1125000, timeScale: 90000, clips },
  'davinci-resolve': { ...common, type: 'audio', startTimeCode: '00:00:00:00', channels: 2, fps: 60, clips, enableSilentClips: true },
  jianying: { ...common, type: 'video', width: 1080, height: 1920, fps: 30, size: 1234, clips, draftRootPath: '/d', draftFolderPath: '/d/talk (1)', enableSilentClips: true }
};

describe('editing-program routes of the stand-in', () => {
  let s;
  before(async () => {
    s = await startStandin(0);
  });
  after(() => s.close());
  const post = (route, body) =>
    fetch(`${s.base}/api/${route}/remove-silence`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: typeof body === 'string' ? body : JSON.stringify(body) });

  it('Premiere: an xmeml document with one clip item per clip and track', async () => {
    const a = await post('premiere', bodies.premiere);
    assert.equal(a.status, 200);
    assert.match(a.headers.get('content-type'), /xml/);
    const text = await a.text();
    assert.equal(xmlRoot(text), 'xmeml');
    assert.equal(text.match(/<clipitem /g).length, 6);
    assert.match(text, /<enabled>FALSE<\/enabled>/);
    assert.match(text, /%E5%BD%95%E9%9F%B3%20%26%20/); // the path as a file address
  });

  it('Final Cut Pro: an FCPXML 1.10 document with the clips on the spine', async () => {
    const a = await post('final-cut-pro', bodies['final-cut-pro']);
    assert.equal(a.status, 200);
    const text = await a.text();
    assert.equal(xmlRoot(text), 'fcpxml');
    assert.match(text, /<fcpxml version="1.10">/);
    assert.equal(text.match(/<asset-clip /g).length, 3);
    assert.match(text, /offset="1500\/1000s" start="1500\/1000s" duration="750\/1000s" enabled="0"/);
  });

  it('DaVinci Resolve: an OpenTimelineIO timeline', async () => {
    const a = await post('davinci-resolve', bodies['davinci-resolve']);
    assert.equal(a.status, 200);
    const otio = JSON.parse(await a.text());
    assert.equal(otio.OTIO_SCHEMA, 'Timeline.1');
    const [track] = otio.tracks.children;
    assert.equal(track.OTIO_SCHEMA, 'Track.1');
    assert.deepEqual(
      track.children.map((c) => [c.source_range.start_time.value, c.source_range.duration.value]),
      [[0, 90], [90, 45], [135, 615]]
    );
  });

  it('Jianying: the two draft documents', async () => {
    const a = await post('jianying', bodies.jianying);
    assert.equal(a.status, 200);
    const { draftMetaInfo, draftContent } = await a.json();
    assert.equal(draftMetaInfo.draft_name, 'talk (1)');
    assert.equal(draftMetaInfo.draft_fold_path, '/d/talk (1)');
    assert.equal(draftContent.tracks[0].segments.length, 3);
    assert.deepEqual(draftContent.tracks[0].segments[1].target_timerange, { start: 1500000, duration: 750000 });
  });

  for (const [name, route, body, text] of [
    ['a body that is not JSON', 'premiere', '{', 'body is not JSON'],
    ['a clip without its flag', 'final-cut-pro', { ...bodies['final-cut-pro'], clips: [{ start: 0, duration: 1 }] }, 'clips[0] must be {start, duration, keep}'],
    ['a number that is not finite (sent as null)', 'davinci-resolve', { ...bodies['davinci-resolve'], duration: null }, 'duration must be a positive number'],
    ['a Jianying body without its folders', 'jianying', { ...bodies.jianying, draftFolderPath: '' }, 'draft folders are missing']
  ])
    it(`answers 400 with a message for ${name}`, async () => {
      const a = await post(route, body);
      assert.equal(a.status, 400);
      assert.equal((await a.json()).message, text);
    });

  it('answers other methods on these routes with 405 and leaves the other routes as they were', async () => {
    assert.equal((await fetch(`${s.base}/api/premiere/remove-silence`)).status, 405);
    assert.equal((await fetch(`${s.base}/api/news`)).status, 200);
    assert.equal((await fetch(`${s.base}/api/other/remove-silence`, { method: 'POST', body: '{}' })).status, 405);
  });
});
