// The start stores: what the start of the media service leaves for every page.
// Only the start-up writes them.
import { writable } from 'svelte/store';

/** Origin of the job routes ("ws://localhost:" + port); empty until the media service runs. */
export const wsOrigin = writable('');
/**
 * The media service's secret of this run (its "Secret" line); every job connection offers
 * it. Empty until the media service runs.
 */
export const wsSecret = writable('');
/** The last line the media service printed while starting (shown on the start screen). */
export const wsLog = writable('正在启动');
/** The media service's per-run folder, from its "Using cache " line; empty before that. */
export const cacheDirPath = writable('');
/** Names of the graphics adapters, in the service's order. */
export const gpuModels = writable<string[]>(['未识别']);
