/*
 * Turns silence spans into a gapless list of kept and dropped clips over the media's length.
 * Padding first shrinks the spans, then the gaps between them become kept clips, and kept clips
 * that are too short are switched to dropped. Merging comes after that switch because it leaves
 * dropped neighbours side by side. Trimming only the ends works on the merged list, where the
 * flags alternate.
 */
#include "service/client/remove/silence/clips.hpp"

#include "service/common/numeric.hpp"

namespace vellmark::silence {

namespace {
double R6(double x) { return common::RoundTo(x, 6); }
}  // namespace

// Needs spans in time order without overlap, since each kept gap is the next start minus the
// current end.
std::vector<Clip> computeClips(double pL, double pR, double D, std::vector<Clip> spans, const Args& args) {
  // Padding: spans not longer than both paddings together vanish; the rest shrink by them.
  std::vector<Clip> S;
  for (auto& s : spans) {
    if (!(s.duration > pL + pR)) continue;
    // With pL 0.5 and pR 0.25, a silence from 10 to 14 becomes start 10.25, duration 3.25.
    s.start = R6(s.start + pR);
    s.duration = R6(s.duration - pL - pR);
    S.push_back(s);
  }
  if (S.empty()) return {Clip{0, D, true}};

  std::vector<Clip> clips;
  clips.reserve(S.size() * 2 + 2);
  if (S.front().start > 0) clips.push_back(Clip{0, S.front().start, true});
  for (size_t i = 0; i + 1 < S.size(); ++i) {
    clips.push_back(S[i]);
    double g = R6(S[i].duration + S[i].start);
    clips.push_back(Clip{g, R6(S[i + 1].start - g), true});
  }
  clips.push_back(S.back());
  double e = R6(S.back().duration + S.back().start);
  if (D > e) clips.push_back(Clip{e, R6(D - e), !S.back().keep});

  for (auto& c : clips) {
    // A silence at 0 with pR 0.1 leaves a kept clip of 0.1 s in front; dropped here, it joins that
    // silence in the merge.
    if (c.keep && c.duration < VALID_CLIP_LENGTH_THRESHOLD) c.keep = false;
  }
  auto merged = mergeClips(clips);
  if (args.onlyTrimEnds && merged.size() > 2) return handleOnlyTrimEnds(merged, D);
  return merged;
}

std::vector<Clip> mergeClips(const std::vector<Clip>& clips) {
  std::vector<Clip> out;
  if (clips.empty()) return out;
  Clip cur = clips.front();
  for (size_t i = 1; i < clips.size(); ++i) {
    if (clips[i].keep == cur.keep) {
      // The start stays that of the first clip, so the sum is right only for clips that touch.
      cur.duration = R6(cur.duration + clips[i].duration);
    } else {
      out.push_back(cur);
      cur = clips[i];
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<Clip> handleOnlyTrimEnds(const std::vector<Clip>& C, double D) {
  const double T = SAFE_TIME_THRESHOLD;
  // C.size() stands for "no dropped clip found".
  size_t f = C.size(), l = C.size();
  for (size_t i = 0; i < C.size(); ++i) {
    if (!C[i].keep) {
      if (f == C.size()) f = i;
      l = i;
    }
  }
  if (f == C.size()) return C;
  const Clip& F = C[f];
  const Clip& L = C[l];
  const double lastEnd = R6(L.duration + L.start);
  const bool leading = F.start <= T;
  const bool trailing = lastEnd >= D - T;
  if (!leading && !trailing) return {Clip{0, D, true}};

  std::vector<Clip> out;
  if (leading) {
    if (f > 0) {
      // The short kept piece before the silence goes too: kept 0 to 0.8, then 2 s of silence,
      // gives one dropped clip of 2.8 s.
      out.push_back(Clip{C[0].start, R6(F.start - C[0].start + F.duration), false});
    } else {
      out.push_back(Clip{F.start, F.duration, false});
    }
  } else {
    out.push_back(Clip{0, R6(F.start), true});
  }

  if (f == l) {
    if (leading) {
      double s = R6(F.start + F.duration);
      if (D > s) out.push_back(Clip{s, R6(D - s), true});
    } else {
      // A lone silence near the end only: drop it together with whatever follows it.
      const Clip& last = C.back();
      double end = R6(last.duration + last.start);
      out.push_back(Clip{F.start, R6(end - F.start), false});
    }
    return out;
  }

  double ms = leading ? R6(F.start + F.duration) : R6(F.start);
  double me = trailing ? R6(L.start) : lastEnd;
  // Silences between the first and the last are absorbed into this kept clip.
  if (me > ms) out.push_back(Clip{ms, R6(me - ms), true});
  if (!trailing) {
    out.push_back(Clip{lastEnd, R6(D - lastEnd), true});
  } else {
    Clip tail{L.start, L.duration, false};
    const Clip& last = C.back();
    if (l + 1 < C.size() && last.keep) tail.duration = R6(R6(last.duration + last.start) - L.start);
    out.push_back(tail);
  }
  return out;
}

void write_clips(common::json::Writer& w, const std::vector<Clip>& clips) {
  w.begin_array();
  for (const auto& c : clips) {
    w.begin_object().field("start", c.start).field("duration", c.duration).field("keep", c.keep).end_object();
  }
  w.end_array();
}

}  // namespace vellmark::silence
