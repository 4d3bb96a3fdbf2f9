// The frame-size page's choices: orientations with their sizes, and the fill modes.

export interface SizePreset {
  width: number;
  height: number;
  ratio: string;
}

export interface Orientation {
  value: 'landscape' | 'portrait';
  label: string;
  sizes: readonly SizePreset[];
}

const size = (width: number, height: number, ratio: string): SizePreset => ({ width, height, ratio });

export const orientations: readonly Orientation[] = [
  {
    value: 'landscape',
    label: '横屏',
    sizes: [size(1920, 1080, '16:9'), size(1280, 720, '16:9'), size(960, 540, '16:9'), size(1440, 1080, '4:3'), size(960, 720, '4:3')]
  },
  {
    value: 'portrait',
    label: '竖屏',
    sizes: [size(1080, 1920, '9:16'), size(720, 1280, '9:16'), size(540, 960, '9:16'), size(1080, 1440, '3:4'), size(720, 960, '3:4')]
  }
];

export const sizeLabel = (s: SizePreset) => `${s.width}x${s.height}`;

export type FillMode = 'blur' | 'black' | 'crop';

export const fillModes: ReadonlyArray<{ value: FillMode; label: string; blur: boolean; crop: boolean }> = [
  { value: 'blur', label: '模糊填充', blur: true, crop: false },
  { value: 'black', label: '黑边填充', blur: false, crop: false },
  { value: 'crop', label: '裁切填充', blur: false, crop: true }
];

export function fillFlags(mode: string): { blur: boolean; crop: boolean } {
  const m = fillModes.find((f) => f.value === mode) ?? fillModes[0];
  return { blur: m.blur, crop: m.crop };
}
