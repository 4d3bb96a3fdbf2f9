// The route table of the job routes. A route joins the table when its
// workflow is built, one line each:
//
//   routes.emplace("/split/duration/create-assets", duration::CreateAssets);
//
// Every path that is not in this table (and is not the echo route
// "/test-ws-endpoint") is answered with 404.
#include "service/client/server.hpp"

namespace vellmark::client {

RouteTable JobRoutes() {
  RouteTable routes;
  // ---- job routes ----
  return routes;
}

}  // namespace vellmark::client
