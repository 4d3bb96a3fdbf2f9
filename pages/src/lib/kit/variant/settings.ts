// What the pairing dialog reads and writes on a variant page's workspace.
import type { DeliverMode, PairingWording } from './pairing';

export interface PairingSettings {
  deliverMode: DeliverMode;
  deliverCount: number;
  /** Number of videos (V) and of variants (M). */
  readonly videoCount: number;
  readonly variantCount: number;
  readonly wording: PairingWording;
}

/** V × M: the size of an "all" batch and the largest batch possible. */
export function maxDeliverCount(s: Pick<PairingSettings, 'videoCount' | 'variantCount'>): number {
  return s.videoCount * s.variantCount;
}
