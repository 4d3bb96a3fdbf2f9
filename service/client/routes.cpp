// The route table of the job routes. A route joins the table when its
// workflow is built, one line each:
//
//   routes.emplace("/split/duration/create-assets", duration::CreateAssets);
//
// Every path that is not in this table (and is not the echo route
// "/test-ws-endpoint") is answered with 404.
#include "service/client/check/import.hpp"
#include "service/client/concat/random/random.hpp"
#include "service/client/media/files.hpp"
#include "service/client/modify/dimension/dimension.hpp"
#include "service/client/mux/soundtrack/soundtrack.hpp"
#include "service/client/overlay/text_shape/text_shape.hpp"
#include "service/client/overlay/video_on_image/video_on_image.hpp"
#include "service/client/remove/silence/silence.hpp"
#include "service/client/server.hpp"
#include "service/client/split/duration/duration.hpp"

namespace vellmark::client {

namespace {

// A delivery whose intermediate files (cut clips, joins, transcodes, renders,
// outputs of failed runs) are removed when the job ends, whichever way.
Handler Delivery(Handler handler) {
  return [handler = std::move(handler)](send::Conn& conn, std::string_view message) {
    media::JobFiles intermediates;
    handler(conn, message);
  };
}

}  // namespace

RouteTable JobRoutes() {
  RouteTable routes;
  // ---- job routes ----
  routes.emplace("/remove/silence/create-assets", silence::CreateAssets);
  routes.emplace("/remove/silence/detect-silence", silence::DetectSilence);
  routes.emplace("/remove/silence/deliver-media", Delivery(silence::DeliverMedia));
  routes.emplace("/remove/silence/deliver-clips", Delivery(silence::DeliverClips));
  routes.emplace("/remove/silence/check-assets", silence::CheckAssets);
  routes.emplace("/split/duration/create-assets", check::SplitDurationCreateAssets);
  routes.emplace("/modify/dimension/create-assets", check::ModifyDimensionCreateAssets);
  routes.emplace("/mux/soundtrack/create-assets", check::SoundtrackCreateAssets);
  routes.emplace("/mux/soundtrack/create-audio-assets", check::SoundtrackCreateAudioAssets);
  routes.emplace("/overlay/text-shape/create-assets", check::TextShapeCreateAssets);
  routes.emplace("/overlay/video-on-image/create-assets", check::VideoOnImageCreateAssets);
  routes.emplace("/modify/dimension/deliver-media", Delivery(dimension::DeliverMedia));
  routes.emplace("/overlay/video-on-image/deliver-media", Delivery(videoonimage::DeliverMedia));
  routes.emplace("/mux/soundtrack/deliver-media", Delivery(soundtrack::DeliverMedia));
  routes.emplace("/split/duration/deliver-clips", Delivery(duration::DeliverClips));
  routes.emplace("/concat/random/deliver-media", Delivery(random::DeliverMedia));
  routes.emplace("/overlay/text-shape/deliver-media", Delivery(textshape::DeliverMedia));
  return routes;
}

}  // namespace vellmark::client
