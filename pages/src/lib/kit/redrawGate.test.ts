import { describe, expect, it } from 'vitest';
import { RedrawGate } from './canvas';

describe('RedrawGate', () => {
  const frames = (gate: RedrawGate, n: number, video: { currentTime: number; readyState: number; paused: boolean } | null, ...state: unknown[]) =>
    Array.from({ length: n }, () => gate.due(video, ...state)).filter(Boolean).length;

  it('draws while playing, settles after a change, and stays idle while nothing changes', () => {
    const gate = new RedrawGate(3);
    const video = { currentTime: 0, readyState: 4, paused: true };
    expect(frames(gate, 10, video, 'black')).toBe(3); // the first frames after the video came
    expect(frames(gate, 100, video, 'black')).toBe(0); // paused, nothing changes: no drawing
    video.paused = false;
    expect(frames(gate, 10, video, 'black')).toBe(10); // playing: every frame
    video.paused = true;
    video.currentTime = 2; // a seek while paused
    expect(frames(gate, 10, video, 'black')).toBe(3);
    expect(frames(gate, 10, video, 'blur')).toBe(3); // the page's own state changed
    expect(frames(gate, 10, { ...video }, 'blur')).toBe(3); // another element
    expect(frames(gate, 10, null, 'blur')).toBe(3); // no video any more
    expect(frames(gate, 10, null, 'blur')).toBe(0);
  });
});
