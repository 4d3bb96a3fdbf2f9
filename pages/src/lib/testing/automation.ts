// A hook for the application's end-to-end tests, installed only while WebDriver controls
// the web view (navigator.webdriver; the application passes that on only when started
// with "--automation"). The tests run a job through the same path a tool page takes
// (`runJob` over the job channel, its failure through `handleJobError` into the job-failure
// dialogs, mounted here once as a page would), set the export folder as the folder chooser
// would, answer the next open-file dialog as a user's pick would, and read the feature
// tests the tool pages rely on.
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { setNativeSide, type NativeSide } from '../native';
import { secretProtocols } from '../startup/lines';
import { wsOrigin, wsSecret } from '../startup/stores';
import { readExposed } from './exposed';
import ErrorDialogs from '../job/ErrorDialogs.svelte';
import { runJob, type JobOutcome } from '../job/runJob';
import { setExportFolder } from '../export/folder';
import { canvasFilterSupported } from '../kit/canvas';
import { pitchProperty } from '../kit/player/media';
import MediaPlayer from '../kit/player/MediaPlayer.svelte';
import type { BriefProgress, Progress } from '../buses';
import BriefProgressDialog from '../ui/BriefProgressDialog.svelte';
import ProgressDialog from '../ui/ProgressDialog.svelte';
import { briefProgressDialog, progressDialog } from '../ui/progress';

export interface PlayerCheck {
  /** The furthest position the player's binding reported while playing. */
  position: number;
  paused: boolean;
  pitchProperty: string | null;
  pitchValue: unknown;
  filter: string;
  /** Whether the element's source was dropped when the player went away. */
  released: boolean;
}

export interface AutomationHook {
  /** Runs one job on the media service (route and request as a tool page sends them). */
  runJob(route: string, request: unknown): Promise<JobOutcome<unknown>>;
  /** Sets the export folder as the folder chooser does (admitted, stored, published). */
  setExportFolder(path: string): Promise<void>;
  /** What the tool pages found out about the web view by feature tests. */
  webViewFeatures(): { canvasFilter: boolean; pitchProperty: string | null };
  /**
   * Mounts the tool pages' media player on a video address, playing, with pitch
   * preservation off and a brightness of 10; answers what the web view did with it.
   */
  checkMediaPlayer(src: string): Promise<PlayerCheck>;
  /** The media service's job origin ("ws://localhost:<port>"), empty before it runs. */
  mediaServiceOrigin(): string;
  /** The subprotocols a job connection offers (the one that names the service's secret). */
  mediaServiceProtocols(): string[];
  /** Shows the progress dialog with a payload, or closes it (null). */
  progress(payload: Progress | null): void;
  /** Shows the brief progress dialog with a payload, or closes it (null). */
  briefProgress(payload: BriefProgress | null): void;
  /**
   * The next open-file dialog answers these paths at once, as if the user had picked them
   * (admitted to the asset scope as a pick is); the dialog's options are kept for
   * `lastOpenDialog`.
   */
  answerOpenDialog(paths: string[]): void;
  /** The options of the last dialog answered by `answerOpenDialog`. */
  lastOpenDialog(): unknown;
  /** What a page exposed under `name` (`exposeToAutomation`), or null. */
  inspect(name: string): unknown;
}

declare global {
  interface Window {
    __morvaneAutomation?: AutomationHook;
  }
}

let dialogs: ReturnType<typeof mount> | null = null;
// Mounted on first use only: a page that runs jobs mounts its own.
let progressDialogs: ReturnType<typeof mount>[] | null = null;
function mountProgressDialogs(): void {
  if (progressDialogs) return;
  progressDialogs = [ProgressDialog, BriefProgressDialog].map((c) => mount(c, { target: document.body }));
  flushSync(); // their bus subscriptions are made on mount
}

const dialogAnswers: string[][] = [];
let lastDialogOptions: unknown = null;
let answering = false;

// The page keeps its one door to the native side; only "plugin:dialog|open" is answered
// here while an answer waits, every other call goes to the application.
function answerDialogs(): void {
  const real = (window as { __MORVANE__?: NativeSide }).__MORVANE__;
  if (answering || !real) return;
  answering = true;
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    if (cmd !== 'plugin:dialog|open' || dialogAnswers.length === 0) return real.invoke(cmd, args);
    const paths = dialogAnswers.shift()!;
    const options = (args?.options ?? {}) as { multiple?: boolean };
    lastDialogOptions = options;
    for (const path of paths) await real.invoke('allow_asset_scope', { path });
    if (paths.length === 0) return null;
    return options.multiple ? paths : paths[0];
  };
  setNativeSide(Object.create(real, { invoke: { value: invoke } }) as NativeSide);
}

export function installAutomationHook(): void {
  if (typeof window === 'undefined' || !navigator.webdriver || window.__morvaneAutomation) return;
  window.__morvaneAutomation = {
    runJob(route, request) {
      if (!dialogs) dialogs = mount(ErrorDialogs, { target: document.body });
      return runJob(route, request);
    },
    setExportFolder,
    mediaServiceOrigin: () => get(wsOrigin),
    mediaServiceProtocols: () => secretProtocols(get(wsSecret)),
    checkMediaPlayer,
    webViewFeatures: () => ({
      canvasFilter: canvasFilterSupported(),
      pitchProperty: pitchProperty(document.createElement('video'))
    }),
    progress(payload) {
      mountProgressDialogs();
      if (payload) progressDialog.update(payload);
      else progressDialog.close();
    },
    briefProgress(payload) {
      mountProgressDialogs();
      if (payload) briefProgressDialog.update(payload);
      else briefProgressDialog.close();
    },
    answerOpenDialog(paths) {
      answerDialogs();
      dialogAnswers.push([...paths]);
    },
    lastOpenDialog: () => lastDialogOptions,
    inspect: readExposed
  };
}

async function checkMediaPlayer(src: string): Promise<PlayerCheck> {
  const target = document.createElement('div');
  target.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:180px;z-index:100';
  document.body.appendChild(target);
  let position = 0;
  let paused = false;
  const player = mount(MediaPlayer, {
    target,
    props: {
      mediaType: 'video',
      videoSupported: true,
      src,
      name: 'check',
      get currentTime() {
        return position;
      },
      set currentTime(v: number) {
        position = Math.max(position, v);
      },
      get paused() {
        return paused;
      },
      set paused(v: boolean) {
        paused = v;
      },
      muted: true,
      preservePitch: false,
      brightness: 10
    }
  });
  // A loaded machine's media pipeline may take many seconds to play its first 0.3 s.
  const end = Date.now() + 20000;
  while (position < 0.3 && !paused && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  const video = target.querySelector('video')!;
  const property = pitchProperty(video);
  const result = {
    position,
    paused,
    pitchProperty: property,
    pitchValue: property ? (video as unknown as Record<string, unknown>)[property] : null,
    filter: video.style.filter
  };
  unmount(player);
  target.remove();
  return { ...result, released: !video.hasAttribute('src') };
}
