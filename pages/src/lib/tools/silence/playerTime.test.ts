import { describe, expect, it } from 'vitest';
import type { Media } from '../../media/types';
import { PlayerClock, playerOffset } from './playerTime';

const asset = (format_name: string | undefined, start_time: number | undefined) =>
  ({ info: { format: { duration: 12, format_name, start_time }, audioStreams: [], videoStreams: [] } }) as unknown as Media;

describe('playerOffset', () => {
  it.each([
    // An MP4 whose picture starts at 2.0 s and sound at 1.978 s: the web view shows the
    // container's own times, the clip list counts from its start.
    ['mov,mp4,m4a,3gp,3g2,mj2', 1.978, 1.978],
    ['mov,mp4,m4a,3gp,3g2,mj2', 0, 0],
    // Matroska and WebM start at 0 in the web view, as the clip list does.
    ['matroska,webm', 1.979, 0],
    ['mpegts', 1.44, 0],
    ['mp3', 0.025057, 0],
    [undefined, 2, 0],
    ['mov,mp4,m4a,3gp,3g2,mj2', undefined, 0],
    ['mov,mp4,m4a,3gp,3g2,mj2', -0.5, 0],
    ['mov,mp4,m4a,3gp,3g2,mj2', Number.NaN, 0]
  ])('%s starting at %s s: %s s', (name, start, want) => {
    expect(playerOffset(asset(name, start))).toBe(want);
  });

  it('no record: no offset', () => {
    expect(playerOffset(undefined)).toBe(0);
  });
});

describe('PlayerClock', () => {
  it('maps both ways and never before 0', () => {
    const c = new PlayerClock(1.978);
    expect(c.toPlayer(10)).toBeCloseTo(11.978, 12);
    expect(c.fromPlayer(11.978)).toBeCloseTo(10, 12);
    expect(c.fromPlayer(0.5)).toBe(0);
  });

  it('answers an element report back unchanged, whatever the rounding', () => {
    const c = new PlayerClock(0.1);
    for (const e of [0.3, 1.7000000000000002, 12.345678901, 7200.1]) {
      const p = c.fromPlayer(e);
      expect(c.toPlayer(p)).toBe(e);
    }
    // A new position (a seek of the editor) is mapped afresh.
    c.fromPlayer(5);
    expect(c.toPlayer(2)).toBeCloseTo(2.1, 12);
  });
});
