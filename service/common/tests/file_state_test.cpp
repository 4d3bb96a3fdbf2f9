/*
 * Exercises KnownFiles, which keeps a learnt value per path and file state, under concurrent
 * askers, failed learning and files that change while being read. The tests write small real
 * files, take their FileState and pass FindOrLearn a callback whose runs or results show whether a
 * kept value was used.
 */
#include "service/common/file_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

using namespace vellmark::common;
using namespace std::chrono_literals;

namespace {

class KnownFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test runs going on at the same time out of each
    // other's directories, which TearDown deletes whole.
    dir_ = std::filesystem::temp_directory_path() /
           ("known-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the text is on file before a
    // caller takes the FileState.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(KnownFilesTest, ThoseAskingForOneFileAtOnceShareOneLearning) {
  KnownFiles<int> known(8);
  const auto path = file("a.mp4", "a");
  const auto state = *FileState::Of(path);
  std::atomic<int> learnt{0};
  std::vector<std::future<std::optional<int>>> asked;
  for (int i = 0; i < 8; ++i) {
    // Without std::launch::async the calls could be deferred and run one by one inside get(), and
    // nothing would overlap.
    asked.push_back(std::async(std::launch::async, [&] {
      return known.FindOrLearn(path, state, [&] {
        ++learnt;
        // Holds the learning open long enough for the other askers to arrive while it is still
        // running.
        std::this_thread::sleep_for(200ms);
        return std::optional(42);
      });
    }));
  }
  for (auto& a : asked) EXPECT_EQ(a.get(), 42);
  EXPECT_EQ(learnt.load(), 1);
  EXPECT_EQ(known.Find(path, state), 42);
}

TEST_F(KnownFilesTest, DifferentFilesAreLearntSideBySide) {
  // Each learning waits until the other has begun: one at a time would never end.
  KnownFiles<int> known(8);
  const auto a = file("a.mp4", "a"), b = file("b.mp4", "b");
  std::promise<void> aBegun, bBegun;
  // Each learning signals its own promise and waits on the other's future. std::async copies or
  // moves its arguments, so the promises go in through std::ref and the futures are moved.
  auto ask = [&](const std::string& path, std::promise<void>& begun, std::future<void> other) {
    return known.FindOrLearn(path, *FileState::Of(path), [&]() -> std::optional<int> {
      begun.set_value();
      // The time limit turns learning one at a time into a failed expectation: the first would
      // give nullopt after 10 s instead of hanging.
      if (other.wait_for(10s) != std::future_status::ready) return std::nullopt;
      return 1;
    });
  };
  auto first = std::async(std::launch::async, ask, a, std::ref(aBegun), bBegun.get_future());
  auto second = std::async(std::launch::async, ask, b, std::ref(bBegun), aBegun.get_future());
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 1);
}

TEST_F(KnownFilesTest, WhatCouldNotBeLearntOrChangedMeanwhileIsNotKept) {
  KnownFiles<int> known(8);
  const auto path = file("a.mp4", "a");
  const auto state = *FileState::Of(path);
  int learnt = 0;
  // A failed learning: every asker learns anew (one after another).
  EXPECT_EQ(known.FindOrLearn(path, state, [&]() -> std::optional<int> { return ++learnt, std::nullopt; }),
            std::nullopt);
  // The failed run already counted 1, so this one yields 2; the next call must return that same 2,
  // as running its callback would give 3.
  EXPECT_EQ(known.FindOrLearn(path, state, [&] { return std::optional(++learnt); }), 2);
  EXPECT_EQ(known.FindOrLearn(path, state, [&] { return std::optional(++learnt); }), 2);
  // The file written anew while it was read: the answer stands, but is not kept.
  const auto other = file("b.mp4", "b");
  const auto before = *FileState::Of(other);
  EXPECT_EQ(known.FindOrLearn(other, before, [&] {
    // Appending takes the file from 1 byte to 5, so the change shows in its size as well as its
    // time.
    std::ofstream(other, std::ios::app) << "more";
    return std::optional(7);
  }),
            7);
  EXPECT_EQ(known.Find(other, before), std::nullopt);
  EXPECT_EQ(known.FindOrLearn(other, *FileState::Of(other), [] { return std::optional(8); }), 8);
}

}  // namespace
