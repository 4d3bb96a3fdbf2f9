// The random join's request handling before anything is probed: reading a
// request that names hundreds of thousands of paths, and planning the orders
// over its distinct paths.
//
//   join_plan_bench [paths]      (default 360000; BENCH_ROUNDS=n, default 3; best round counts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/client/concat/random/random.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `total` paths in orders of `per_order`, drawn from `distinct` different files.
std::string request(size_t total, size_t per_order, size_t distinct) {
  // Paths are dealt out in sequence, `per_order` to an order, with the index wrapping at
  // `distinct`. The default 360000 paths at 360 an order give 1000 orders.
  nlohmann::json orders = nlohmann::json::array();
  nlohmann::json order = nlohmann::json::array();
  char name[96];
  for (size_t i = 0; i < total; ++i) {
    // The inner wrap at 997 keeps the folder number within three digits: clip 1000 goes into
    // folder 003.
    std::snprintf(name, sizeof name, "/home/user/素材/第%03zu章/clip_%09zu.mp4", (i % distinct) % 997, i % distinct);
    order.push_back(name);
    if (order.size() == per_order) {
      orders.push_back(std::move(order));
      order = nlohmann::json::array();
    }
  }
  // A total that `per_order` does not divide leaves a shorter last order: 1000 paths at 360 give
  // orders of 360, 360 and 280.
  if (!order.empty()) orders.push_back(std::move(order));
  return nlohmann::json{{"outputDirPath", "/home/user/out"}, {"assetPathOrders", orders}}.dump();
}

// Each round parses the message afresh and plans from that round's own result. Reading and
// planning keep separate minimums, so the two printed times may come from different rounds.
void measure(const char* what, const std::string& message, int rounds) {
  double best_read = 1e9, best_plan = 1e9;
  size_t distinct = 0, orders = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto req = vellmark::random::ParseDeliverMediaRequest(message);
    best_read = std::min(best_read, seconds_since(start));
    if (!req.ok()) {
      std::fprintf(stderr, "request refused: %s\n", req.error().message().c_str());
      std::exit(1);
    }
    start = Clock::now();
    auto plan = vellmark::random::PlanJoin(req->assetPathOrders);
    best_plan = std::min(best_plan, seconds_since(start));
    if (!plan.ok()) {
      std::fprintf(stderr, "plan failed: %s\n", plan.error().message().c_str());
      std::exit(1);
    }
    // Taken from the plan, not from the generator's arguments, so the printed row shows what the
    // planner found.
    distinct = plan->paths.size();
    orders = plan->orders.size();
  }
  std::printf("%-28s %8zu orders %8zu distinct paths   read %8.3f s   plan %8.3f s\n", what, orders, distinct, best_read,
              best_plan);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 360000;
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  // At least one round runs, so the 1e9 starting times are always replaced before printing.
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  std::printf("random join request of %zu paths (%.1f MB of JSON), best of %d rounds\n", total,
              request(total, 360, total).size() / 1e6, rounds);
  measure("every path different", request(total, 360, total), rounds);
  // With 100 sources, each full order of 360 names every source three or four times, so paths
  // repeat within an order as well as across orders.
  measure("100 sources reused", request(total, 360, 100), rounds);
  return 0;
}
