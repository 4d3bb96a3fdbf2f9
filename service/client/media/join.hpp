// Joining several media files, one after another, into one new file of the
// per-run folder (setting `tempDirPath`), through ffmpeg's concat demuxer fed
// with a list file ("concat-script-*.txt" in the per-run folder, removed when
// the operation returns, whatever the outcome).
//
//   ConcatSame            clips cut out of one source record, re-encoded with
//                         the source's own audio codec / chosen video encoder;
//   ConcatDifferentAudio  files already brought to common audio settings;
//   ConcatDifferentVideo  files already brought to common video settings.
//
// Outputs are "concat-*" + the extension of the audio or video arguments. The
// output file is created empty before ffmpeg writes over it; a failed run
// leaves it in the per-run folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/client/media/common_args.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Receives a fraction of the operation (from 0 to 1 in the normal course).
using ProgressFn = std::function<void(double fraction)>;

// Joins clips cut out of `media`, in the given (playing) order. By the record's
// `type`: "audio" -> concatSameAudio, "video" -> concatSameVideo, else
// "can't perform concat on a non-media". Progress: 0.2 first, then
// 0.2 + 0.8 * (seconds written / the source's whole duration) per "time="
// line, then 1 once the run has succeeded.
common::Result<std::string> ConcatSame(const common::Media& media, const std::vector<std::string>& clipPaths,
                                       const ProgressFn& onProgress);
common::Result<std::string> concatSameAudio(const common::Media& media, const std::vector<std::string>& clipPaths,
                                            const ProgressFn& onProgress);
common::Result<std::string> concatSameVideo(const common::Media& media, const std::vector<std::string>& clipPaths,
                                            const ProgressFn& onProgress);

// Joins files of common audio settings. Progress: seconds written /
// `totalDuration` per "time=" line (nothing before the first), 1 at success.
common::Result<std::string> ConcatDifferentAudio(const CommonAudioArgs& args, const std::vector<std::string>& paths,
                                                 double totalDuration, const ProgressFn& onProgress);

// Joins files of common video settings ("-an" when `HasAudio` is not set).
// Each piece's sound is first fitted to its picture (a FittedJoin: trimmed
// where it outlasts the picture, filled with silence where it falls short or
// is missing), so that picture and sound stay together across any number of
// pieces and the result lasts the sum of the pictures. Progress as
// ConcatDifferentAudio.
//
// The picture is made at `FPS` frames a second from the pieces' own frame
// times, each piece given its share of frames: with `lengths` (the pieces' own
// lengths in seconds, one per path), piece i ends at frame round(L * FPS)
// where L is the sum of the lengths up to and including it, so each piece
// lasts its length within a frame and so does the whole; without them a piece
// keeps its frame count. Every piece is brought to one frame size, the first
// piece's displayed size: scaled to fit inside it keeping its own displayed
// shape (its pixel aspect ratio counted), centred on black, with square
// pixels. A 10-bit `PixFmt` keeps the picture at 10 bits.
common::Result<std::string> ConcatDifferentVideo(const CommonVideoArgs& args, const std::vector<std::string>& paths,
                                                 double totalDuration, const ProgressFn& onProgress,
                                                 const std::vector<double>& lengths = {});

// A join whose pieces keep the lengths given for them: every piece's picture
// as it is, its sound fitted to `seconds` (trimmed, or padded with silence; a
// piece without sound gets silence of that length). Lengths are summed before
// they are turned into samples, so rounding does not add up over the pieces.
struct FittedJoin {
  std::vector<std::string> paths;
  std::vector<double> seconds;  // the length of each piece (its picture's, or its sound's without picture)
  bool picture = true;          // join the first video stream of each piece
  bool sound = true;            // make a sound track
  std::vector<bool> hasSound;   // per piece: whether it has a sound stream
  int64_t sampleRate = 48000;   // of the silence made for pieces without sound
  int64_t channels = 2;

  // A constant-rate picture (when `rate` is set): each piece's picture is
  // brought to `rate` frames a second by its frames' own times, counted from
  // its first frame, and given exactly frames[i] frames (its last frame held
  // when it has fewer); `seconds` should then be frames[i] / rate, so that the
  // sound ends with the picture at every boundary.
  int64_t rate = 0;
  std::vector<int64_t> frames;

  // One frame size for every piece (when `width` and `height` are set): each
  // piece, of the coded size and pixel aspect ratio in `shapes`, is scaled to
  // fit inside it keeping its displayed shape, centred on black, with square
  // pixels.
  int64_t width = 0, height = 0;
  struct Shape {
    int64_t width = 0, height = 0;  // coded
    int64_t sarNum = 1, sarDen = 1;  // pixel aspect ratio
  };
  std::vector<Shape> shapes;
  // The picture's pixel format before the join (empty: as the pieces come).
  std::string pixFmt;
};

// The size (each side even, at least 2) at which a picture of `shape` fits
// inside width x height keeping its displayed shape.
std::pair<int64_t, int64_t> FitInside(const FittedJoin::Shape& shape, int64_t width, int64_t height);
// A picture's displayed size in square pixels, each side made even.
std::pair<int64_t, int64_t> DisplayedSize(const FittedJoin::Shape& shape);

// The filter graph of a fitted join: inputs 0 ... n-1, picture on "[v]", sound
// on "[a]".
std::string FittedJoinGraph(const FittedJoin& join);

// Runs a fitted join: `inputOptions` before each input, the graph read from a
// script file of the per-run folder, then `outputOptions`, `out` and "-y".
// Progress: seconds written over the sum of the lengths.
common::Status RunFittedJoin(const FittedJoin& join, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions, const std::string& out,
                             const ProgressFn& onProgress);

// What a fitted join needs to know of a piece: its picture's frame count and
// shape, and whether it has sound.
struct PieceFacts {
  int64_t frames = 0;
  bool hasSound = false;
  FittedJoin::Shape shape;  // of the first video stream, upright (its rotation applied)
};
common::Result<PieceFacts> ProbePiece(const std::string& path);

// One line of a concat list for a path: "file '" + path + "'" + "\n", where a
// "'" inside the path is written as '\'' (the list syntax's own quoting).
std::string concatListLine(const std::string& path);

// Writes a new list file "concat-script-*.txt" into `dir` with one line per
// path, in order, and returns its path. The caller removes it. An empty list
// of paths, or a path holding a line break, is refused before anything is made.
common::Result<std::string> writeConcatList(const std::string& dir, const std::vector<std::string>& paths);

}  // namespace vellmark::media
