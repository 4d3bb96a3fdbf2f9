// The silence-removal tool's jobs, one handler per route:
//
//   "/remove/silence/create-assets"   CreateAssets   import with audio copies and waveform data
//   "/remove/silence/detect-silence"  DetectSilence  silence detection, answers the clip list
//   "/remove/silence/deliver-media"   DeliverMedia   kept clips cut and joined into one file
//   "/remove/silence/deliver-clips"   DeliverClips   kept clips cut into numbered files
//   "/remove/silence/check-assets"    CheckAssets    whether the records' files are still the imported ones
#pragma once

#include "service/client/remove/silence/deliver.hpp"
#include "service/client/remove/silence/detect.hpp"
#include "service/client/remove/silence/prepare.hpp"
