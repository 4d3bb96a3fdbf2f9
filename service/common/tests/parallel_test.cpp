#include "service/common/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace vellmark::common;
using namespace std::chrono_literals;

TEST(RunBounded, StartsInOrderWithinItsWidthAndStopsAfterAFailure) {
  // Eight tasks on three threads. The first three wait until all three run at once
  // (so the width is reached); task 4 fails, and so does task 5 if it gets started.
  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  std::vector<size_t> started;
  auto failure = RunBounded(8, 3, [&](size_t i) -> Status {
    {
      std::lock_guard lock(mu);
      started.push_back(i);
    }
    int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (i < 3) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (most.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    --running;
    if (i == 4 || i == 5) return Error::msg("task " + std::to_string(i) + " failed");
    return std::nullopt;
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->index, 4u);  // the lowest failing index, as one after another would meet it
  EXPECT_EQ(failure->error.message(), "task 4 failed");
  EXPECT_EQ(most.load(), 3);
  std::sort(started.begin(), started.end());
  for (size_t i = 0; i < started.size(); ++i) EXPECT_EQ(started[i], i);  // every lower index was started
  // Task 4 was started; after its failure nothing new is, so at most the two
  // beside it ran as well.
  EXPECT_GE(started.size(), 5u);
  EXPECT_LE(started.size(), 7u);

  // Width 1: one after another on the caller's thread, stopping at the first failure.
  std::vector<std::thread::id> threads;
  failure = RunBounded(5, 1, [&](size_t i) -> Status {
    threads.push_back(std::this_thread::get_id());
    return i == 2 ? Status(Error::msg("two")) : std::nullopt;
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->index, 2u);
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));

  EXPECT_FALSE(RunBounded(0, 4, [](size_t) -> Status { return Error::msg("never"); }));
}

TEST(RisingProgress, OnlyRisingFractionsWithinZeroAndOne) {
  std::vector<double> seen;
  RisingProgress p([&](double f) { seen.push_back(f); });
  for (double f : {0.1, 0.05, 0.3, 0.3, -1.0, 1.5, 0.9, std::nan("")}) p(f);
  EXPECT_EQ(seen, (std::vector<double>{0.1, 0.3, 1.0}));
}
