// Every delivery checks what it wrote against what it was asked for before it
// reports success: ffmpeg can end a run with success and still leave a file
// that is not the plan (a source whose data ends before its header says, a
// stream copy that holds a tenth of a second of picture for a quarter second of
// sound). An output passes when it holds every kind of stream the plan asks
// for and each of them lasts its planned length within one frame (video) or
// one audio packet (sound); otherwise the failure names the source, the output
// and the shortfall, asked against got.
//
// A frame as tolerance is bounded (FrameTolerance): a track that declares one
// frame every 512 s would otherwise let a clip of 512 s pass for half a second.
// At a file's end a compressed sound loses what its encoder added (delay and
// padding that its header counts and decoding drops): a span that reaches the
// end may fall short by that much more (SoundEndLoss), and by no more, so that
// a file cut short still fails.
#pragma once

#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// What one output must hold. Lengths are seconds; a stream whose planned
// length is too short to hold a frame or a packet is not asked for.
struct OutputPlan {
  std::string source;  // the source's path, named in the failure
  std::string what;    // what the output is, for the failure: "clip 3 (12.000000 s to 14.000000 s)"
  bool video = false, audio = false;
  double videoSeconds = 0, audioSeconds = 0;
  double frameSeconds = 0;  // one frame of the source's picture (0: unknown)
  // A stream copy starts at the key frame before the asked start and may be
  // longer than its span; only a shortfall counts then.
  bool allowLonger = false;
  // With allowLonger: how much longer than planned, beyond a frame, the
  // picture may be (infinite: any length). Sound is not bounded: a copy of an
  // Ogg stream starts at the page before the span, up to a second early.
  double videoLongerBy = std::numeric_limits<double>::infinity();
  // With allowLonger: the same for the sound (infinite: any length).
  double soundLongerBy = std::numeric_limits<double>::infinity();
  // Sound that decoding cannot give at the end of the source (the span reaches
  // it): the encoder's delay and padding, which the header's length counts.
  double soundEndLoss = 0;
  // Picture that may be missing where the span reaches the picture's end: the
  // last frame's display time, which encoders set as they see fit.
  double videoEndLoss = 0;
  // The source has some stream over the span (a picture shown there, or
  // sound): an output that holds no stream at all is never sound, even where a
  // span too short for a frame asks for no picture.
  bool anyStream = false;
};

// The tolerance a frame of `frameSeconds` gives a stream planned to last
// `spanSeconds`: the frame, but never more than kMaxFrameTolerance nor a
// quarter of the span (and always up to kMinFrameTolerance): any ordinary rate
// (10 frames a second and more) keeps its frame; a slideshow's second-long
// frame counts in spans of four seconds and more; a declared frame of minutes
// gives no licence for minutes.
inline constexpr double kMinFrameTolerance = 0.1;
inline constexpr double kMaxFrameTolerance = 1.0;
double FrameTolerance(double frameSeconds, double spanSeconds);

// The shortest span that must hold a picture: two frames (a shorter one may
// hold no frame's start), never less than 0.1 s and never more than
// kMaxFrameTolerance.
double PictureSpan(double frameSeconds);

// Seconds of sound that decoding cannot give at a file's end, for a codec as
// the prober names it: an MP3 encoder's delay and padding (LAME's: 576 + 529
// samples of delay and up to a frame of padding, below 2,500 samples), AAC's
// priming (up to 2,112 samples, Apple's encoder) with its last frame's
// padding, Opus's pre-skip (up to 80 ms); 0 for codecs that keep every sample
// (PCM, FLAC).
double SoundEndLoss(const std::string& codec, double sampleRate);

// How a piece of a source was made: a stream copy holds each stream's own
// extent inside the span; a re-encoded piece is filled to the whole span on
// every stream the source holds there (source_span.hpp).
enum class SpanMaking { Copied, Reencoded };

// The plan of a cut of [start, end] of `source` by the span rule
// (source_span.hpp; each stream's own start and end as the file's headers give
// them, RecordExtents where the file cannot be read): each kind of stream the
// source holds over that span, for as long as the rule delivers it.
OutputPlan PlanSpan(const common::Media& source, double start, double end, const std::string& what,
                    SpanMaking making = SpanMaking::Copied);

// The plan of a render of the whole source: its picture for the length of its
// video stream and, when `withSound`, sound for `soundSeconds` (a negative
// value: the length of the source's own sound).
OutputPlan PlanWhole(const common::Media& source, bool withSound, double soundSeconds = -1);

// What an output file holds: each kind of stream with the length its packets
// cover, and one frame and one packet of it.
struct OutputFacts {
  bool video = false, audio = false;
  double videoSeconds = 0, audioSeconds = 0;
  double frameSeconds = 0, packetSeconds = 0;
};
common::Result<OutputFacts> ProbeOutput(const std::string& path);

// Samples in one packet of an audio codec, as the prober names it (the most
// its encoders write; 4608 for codecs not listed, more than PCM packets hold).
double SamplesPerPacket(const std::string& codec);

// Seconds of one sound packet at `sampleRate` (0.1 when the rate is unknown).
double PacketSeconds(const std::string& codec, double sampleRate);

// A number the prober prints as text ("1.400000") or as a number; `fallback`
// when absent or unreadable.
double ProbedNumber(const nlohmann::json& object, const char* key, double fallback);

// The comparison alone: the failure's text, or nothing when the output is sound.
std::optional<std::string> OutputFault(const OutputPlan& plan, const OutputFacts& facts);

// Probes `path` and compares it with the plan. Failure: "<what> of <source>
// <fault>" (for example "clip 2 (1.000000 s to 2.000000 s) of /m/talk.mp3 is
// short of sound: asked 1.000000 s, got 0.209000 s"). A failed check removes
// nothing; the caller does not deliver the file.
// `known`, when not null, is what the file holds, learnt without the prober by
// the run that wrote it; it is compared in place of a probe.
common::Status CheckOutput(const std::string& path, const OutputPlan& plan, const OutputFacts* known = nullptr);

}  // namespace vellmark::media
