// The export choices shared by every tool page for the run of the application (not
// stored: each start begins with these values).
import type { OutputMode } from './paths';

export interface ExportSettings {
  mode: OutputMode;
  resolution: string;
  bitRate: string;
  encoder: string;
  format: string;
  fps: number;
}

export const exportSettings: ExportSettings = $state({
  mode: 'beside_asset',
  resolution: '1080p',
  bitRate: 'same',
  encoder: 'H264',
  format: 'MP4',
  fps: 60
});
