// What a span of a source delivers on each of its streams: the one rule that
// every route that cuts, renders or checks a span follows.
//
// A source is one time line: the container's presentation times, counted from
// the container's start (as ProbeFrameTimes counts them). Each stream keeps its
// own start and end on it: the picture from its first frame's time to its last
// frame's time plus that frame's display time, the sound from its first sample
// to its last. Phones and cameras write streams that do not start or end
// together (sound half a second after the picture, a picture that ends 67 ms
// before its sound), and the file's end is where the last of them ends.
//
// A span [start, end) delivers on each stream what the source presents at
// those instants: the picture is the frame shown at each instant (a frame
// lasts until the next frame's time), the sound is the sound at the same
// instants. What a stream holds of the span is its own extent inside it; a
// re-encoded span fills what lies outside that extent, so that every stream of
// a re-encoded piece lasts the whole span:
//  - sound: silence before its first sample and after its last;
//  - picture: the nearest frame held (the first frame before the picture
//    starts, the last one after it ends), never black: a cut that begins a
//    moment before a late picture shows its first frame, as a player does.
// A stream copy cannot fill: each of its streams lasts its own extent inside
// the span (and may begin up to a key-frame interval early).
//
// A span that ends at or within a frame of the file's end is the rest of the
// file: what encoders leave off there (the last frame's display time, an
// encoder's delay and padding in the sound) does not make it short; an end
// asked past the file's end is the file's end, one asked a moment before it
// stays where it was asked (the cut stops there). A file whose header declares more than its data
// holds still gives pieces that are short of that declared end, and fail.
// A stream the source does not hold anywhere in the span is not asked for.
#pragma once

#include "service/common/media.hpp"

namespace vellmark::media {

// One stream's place on the source's time line (seconds from the container's start).
struct StreamExtent {
  bool present = false;  // the source has the stream
  double start = 0;      // first frame's time / first sample's time
  double end = 0;        // last frame's time plus its display time / the last sample's end

  bool operator==(const StreamExtent&) const = default;
};

// A source's streams and its end, on its own time line.
struct SourceExtents {
  StreamExtent video, audio;
  double fileEnd = 0;       // the media's length from the container's start (the record's duration)
  double frameSeconds = 0;  // one frame at the picture's average rate; 0 when unknown or without picture
  // What decoding cannot give at the end of the sound (encoder delay and
  // padding that the sound's header counts): SoundEndLoss of its codec.
  double soundEndLoss = 0;

  bool operator==(const SourceExtents&) const = default;
};

// The extents as far as the record tells them, without reading the file: each
// stream from the container's start to its declared length (the container's
// where the stream declares none or a longer one).
SourceExtents RecordExtents(const common::Media& media);

// The extents with each stream's own start and end as the file's headers give
// them (one quick prober run, kept for the file as it was, like frame times);
// RecordExtents where the file cannot be read or declares nothing of its own.
SourceExtents ProbeSourceExtents(const common::Media& media);

// The extents of a record where the file's stream starts and ends are known:
// `videoStart`... are seconds on the prober's clock (the record's
// format.start_time is subtracted); a negative end means "not declared".
SourceExtents ExtentsFromProbe(const common::Media& media, double videoStart, double videoEnd, double audioStart,
                               double audioEnd);

// The distance from the file's end within which a span reaches it: one frame
// of the picture (bounded to a second), else 50 ms, plus the prober's rounding.
double FileEndReach(const SourceExtents& source);

// What a span delivers on one stream.
struct StreamPart {
  bool present = false;  // the source has the stream
  // The part of the span that the stream holds, on the source's time line;
  // nothing when heldEnd <= heldStart (no part is asked for then).
  double heldStart = 0, heldEnd = 0;
  // What a re-encoded span fills before and after the held part.
  double fillBefore = 0, fillAfter = 0;
  // The stream's expected length in a re-encoded piece (the span) and in a
  // stream copy (the held part). 0 when nothing is held.
  double reencodedSeconds = 0, copiedSeconds = 0;
  // The most a stream may be short of those lengths where the span reaches
  // the stream's own end (what the encoders leave off there): the last
  // frame's display time for the picture, the encoder's delay and padding for
  // the sound. 0 for a span that ends before the stream does.
  double endAllowance = 0;

  bool held() const { return heldEnd > heldStart; }
};

struct SpanParts {
  double start = 0, end = 0;  // the span as delivered: clamped to [0, the file's end]
  bool toFileEnd = false;     // it ends at or within a frame of the file's end
  StreamPart video, audio;
  double seconds() const { return end - start; }
};

// The rule applied to [start, end) of a source.
SpanParts PlanSourceSpan(const SourceExtents& source, double start, double end);

// Whether the streams of a source line up over a span: every stream it holds
// there starts by the span's start (or at it) and runs to the span's end (or
// the span reaches the file's end and each stream ends within a frame of it).
// Cuts of such spans need no filling.
bool StreamsLineUp(const SourceExtents& source, const SpanParts& parts);

}  // namespace vellmark::media
