// Typed clients of the media service's job routes for the tool pages. Each call builds its
// request with the builders of ./requests (refusing values the service must not get),
// runs one job through the job runner and answers typed results. The runner is passed in
// (the frame's `runJob` by default), so tests drive the clients without a socket.
import { runJob as frameRunJob, type JobOutcome, type RunJobOptions } from '../job/runJob';
import type { Progress } from '../buses';
import {
  concatRandomDeliverMediaRequest,
  concatRandomRequestOfSequences,
  createAssetsRequest,
  detectSilenceRequest,
  dimensionDeliverMediaRequest,
  silenceDeliverClipsRequest,
  silenceDeliverMediaRequest,
  soundtrackDeliverMediaRequest,
  splitDeliverClipsRequest,
  textShapeDeliverMediaRequest,
  videoOnImageDeliverMediaRequest
} from './requests';
import type {
  AssetsCreatedResponse,
  ConcatRandomDeliverMediaRequest,
  DetectSilenceRequest,
  DetectSilenceResponse,
  DimensionDeliverMediaRequest,
  JoinSequence,
  Media,
  MediaDelivered,
  SilenceDeliverClipsRequest,
  SilenceDeliverMediaRequest,
  SoundtrackDeliverMediaRequest,
  SplitDeliverClipsRequest,
  TextShapeDeliverMediaRequest,
  VideoOnImageDeliverMediaRequest
} from './types';

/** The job routes of the tool pages. */
export const mediaRoutes = {
  silence: {
    createAssets: '/remove/silence/create-assets',
    detectSilence: '/remove/silence/detect-silence',
    deliverMedia: '/remove/silence/deliver-media',
    deliverClips: '/remove/silence/deliver-clips',
    checkAssets: '/remove/silence/check-assets'
  },
  split: {
    createAssets: '/split/duration/create-assets',
    deliverClips: '/split/duration/deliver-clips'
  },
  dimension: {
    createAssets: '/modify/dimension/create-assets',
    deliverMedia: '/modify/dimension/deliver-media'
  },
  soundtrack: {
    createAssets: '/mux/soundtrack/create-assets',
    createAudioAssets: '/mux/soundtrack/create-audio-assets',
    deliverMedia: '/mux/soundtrack/deliver-media'
  },
  textShape: {
    createAssets: '/overlay/text-shape/create-assets',
    deliverMedia: '/overlay/text-shape/deliver-media'
  },
  videoOnImage: {
    createAssets: '/overlay/video-on-image/create-assets',
    deliverMedia: '/overlay/video-on-image/deliver-media'
  },
  concatRandom: {
    deliverMedia: '/concat/random/deliver-media'
  }
} as const;

/** The import routes (every one takes paths and the ids already held). */
export type ImportRoute =
  | typeof mediaRoutes.silence.createAssets
  | typeof mediaRoutes.split.createAssets
  | typeof mediaRoutes.dimension.createAssets
  | typeof mediaRoutes.soundtrack.createAssets
  | typeof mediaRoutes.soundtrack.createAudioAssets
  | typeof mediaRoutes.textShape.createAssets
  | typeof mediaRoutes.videoOnImage.createAssets;

/** Runs one job: the frame's `runJob` or a test double. */
export type JobRunner = <T>(route: string, request: unknown, options?: RunJobOptions) => Promise<JobOutcome<T>>;

/** A "progress" payload handler. */
export type OnProgress = (payload: Progress) => void;

/** The outcome of one delivery: its `outputPath` on success, else the failure's payload. */
export type Delivery = JobOutcome<MediaDelivered>;

function progressOptions(onProgress?: OnProgress): RunJobOptions {
  return onProgress ? { onProgress: (p) => onProgress(p as Progress) } : {};
}

/** The clients of every route, over one job runner. */
export function createMediaClient(run: JobRunner = frameRunJob as JobRunner) {
  const deliver = <R>(route: string, build: (r: R) => unknown) => async (request: R, onProgress?: OnProgress): Promise<Delivery> => {
    const body = build(request); // refused before any socket opens
    return run<MediaDelivered>(route, body, progressOptions(onProgress));
  };

  /**
   * Runs an import route. Answers the new records in the service's order, or an empty
   * list when the job ended with "error" (already shown through the error dialogs).
   */
  async function createAssets(
    route: ImportRoute,
    paths: readonly string[],
    importedAssetIds: readonly string[],
    onProgress?: OnProgress
  ): Promise<Media[]> {
    const body = createAssetsRequest(paths, importedAssetIds);
    const outcome = await run<AssetsCreatedResponse>(route, body, progressOptions(onProgress));
    if (!outcome.ok) return [];
    const assets = (outcome.payload as AssetsCreatedResponse | null)?.assets;
    return Array.isArray(assets) ? assets : [];
  }

  return {
    createAssets,
    silence: {
      async detectSilence(request: DetectSilenceRequest, onProgress?: OnProgress) {
        const body = detectSilenceRequest(request);
        return run<DetectSilenceResponse>(mediaRoutes.silence.detectSilence, body, progressOptions(onProgress));
      },
      deliverMedia: deliver<SilenceDeliverMediaRequest>(mediaRoutes.silence.deliverMedia, silenceDeliverMediaRequest),
      deliverClips: deliver<SilenceDeliverClipsRequest>(mediaRoutes.silence.deliverClips, silenceDeliverClipsRequest),
      /**
       * Whether the files of the records are still the ones imported; the first that is
       * not ends the job with its "error" (shown), naming the file.
       */
      async checkAssets(assetIds: readonly string[]) {
        return run<{ assetIds: string[] }>(mediaRoutes.silence.checkAssets, { assetIds: [...assetIds] });
      }
    },
    split: {
      deliverClips: deliver<SplitDeliverClipsRequest>(mediaRoutes.split.deliverClips, splitDeliverClipsRequest)
    },
    dimension: {
      deliverMedia: deliver<DimensionDeliverMediaRequest>(mediaRoutes.dimension.deliverMedia, dimensionDeliverMediaRequest)
    },
    soundtrack: {
      createAudioAssets: (paths: readonly string[], importedAssetIds: readonly string[], onProgress?: OnProgress) =>
        createAssets(mediaRoutes.soundtrack.createAudioAssets, paths, importedAssetIds, onProgress),
      deliverMedia: deliver<SoundtrackDeliverMediaRequest>(
        mediaRoutes.soundtrack.deliverMedia,
        soundtrackDeliverMediaRequest
      )
    },
    textShape: {
      deliverMedia: deliver<TextShapeDeliverMediaRequest>(mediaRoutes.textShape.deliverMedia, textShapeDeliverMediaRequest)
    },
    videoOnImage: {
      deliverMedia: deliver<VideoOnImageDeliverMediaRequest>(
        mediaRoutes.videoOnImage.deliverMedia,
        videoOnImageDeliverMediaRequest
      )
    },
    concatRandom: {
      deliverMedia: deliver<ConcatRandomDeliverMediaRequest>(
        mediaRoutes.concatRandom.deliverMedia,
        concatRandomDeliverMediaRequest
      ),
      /** Joins the videos of each compose variant in order, one file per variant. */
      deliverSequences: (sequences: readonly JoinSequence[], outputDirPath: string, onProgress?: OnProgress) =>
        deliver<{ sequences: readonly JoinSequence[]; outputDirPath: string }>(mediaRoutes.concatRandom.deliverMedia, (r) =>
          concatRandomRequestOfSequences(r.sequences, r.outputDirPath)
        )({ sequences, outputDirPath }, onProgress)
    }
  };
}

export type MediaClient = ReturnType<typeof createMediaClient>;

/** The clients over the frame's job runner. */
export const mediaClient: MediaClient = createMediaClient();
