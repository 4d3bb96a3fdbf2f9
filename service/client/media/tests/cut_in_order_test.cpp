// Many cuts at once, taken in span order, with stand-in cuts that make files in
// a per-run folder (to tell what a failure leaves behind). The real cuts' bytes
// are compared in the deliveries' tests.
#include "service/client/media/cut_in_order.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "service/client/env/run_env.hpp"
#include "service/client/media/files.hpp"
#include "tests/support/run_folder.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace std::chrono_literals;
using common::Media;

namespace {

class CutInOrderTest : public vmtest::RunFolderTest {
 protected:
  std::set<std::string> runFiles() const {
    std::set<std::string> names;
    for (auto& e : stdfs::directory_iterator(root_ + "/run")) names.insert(e.path().filename().string());
    return names;
  }

  // A cut that makes "span-<start>" in the per-run folder; span `failing` waits
  // until `waitFor` other cuts have finished, then fails.
  media::CutFn standIn(int failing, int waitFor) {
    return [this, failing, waitFor](const Media&, double start, double, const media::ProgressFn& progress)
               -> common::Result<std::string> {
      progress(0.5);
      if (static_cast<int>(start) == failing) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (finished_ < waitFor && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return common::Error::msg("span " + std::to_string(failing) + " cannot be cut");
      }
      auto made = media::CreateTempFile(root_ + "/run", "span-" + std::to_string(static_cast<int>(start)) + "-", "");
      if (!made.ok()) return made.error();
      ++finished_;
      return made;
    };
  }

  std::atomic<int> finished_{0};
};

std::vector<media::CutSpan> spans(int n) {
  std::vector<media::CutSpan> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<double>(i), static_cast<double>(i) + 0.5});
  return out;
}

}  // namespace

TEST_F(CutInOrderTest, AFailedCutStopsTheRestAndLeavesWhatOneAfterAnotherWould) {
  // Three at once: span 1 fails only after spans 2 and 3 (started beside it) are
  // cut. One after another would have taken span 0 and made nothing after span 1.
  media::JobFiles files;
  std::vector<size_t> taken;
  std::vector<double> progress;
  auto stop = media::CutInOrder(
      Media{}, spans(8), standIn(1, 3), 3, [&](double done) { progress.push_back(done); },
      [&](size_t i, const std::string& path) -> common::Status {
        taken.push_back(i);
        stdfs::rename(path, root_ + "/taken-" + std::to_string(i));
        return std::nullopt;
      });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->index, 1u);
  EXPECT_TRUE(stop->inCut);
  EXPECT_EQ(stop->error.message(), "span 1 cannot be cut");
  EXPECT_EQ(taken, std::vector<size_t>{0});
  EXPECT_GE(finished_.load(), 3);      // spans after the failing one were cut meanwhile ...
  EXPECT_TRUE(runFiles().empty());     // ... and their files are gone
  EXPECT_TRUE(stdfs::exists(root_ + "/taken-0"));
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);

  // The same one after another: the same stop, the same files.
  finished_ = 0;
  taken.clear();
  stop = media::CutInOrder(Media{}, spans(8), standIn(1, 0), 1, nullptr,
                           [&](size_t i, const std::string& path) -> common::Status {
                             taken.push_back(i);
                             stdfs::remove(path);
                             return std::nullopt;
                           });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->index, 1u);
  EXPECT_EQ(taken, std::vector<size_t>{0});
  EXPECT_EQ(finished_.load(), 1);
  EXPECT_TRUE(runFiles().empty());
}

TEST_F(CutInOrderTest, ARefusedFileStopsTheWorkAtItsSpan) {
  auto files = std::make_unique<media::JobFiles>();
  std::vector<size_t> taken;
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto cut = standIn(-1, 0);
  auto stop = media::CutInOrder(
      Media{}, spans(10),
      [&](const Media& m, double s, double e, const media::ProgressFn& p) {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(5ms);
        return cut(m, s, e, p);
      },
      4, nullptr,
      [&](size_t i, const std::string& path) -> common::Status {
        if (i == 2) return common::Error::msg("error moving output file: no room");
        taken.push_back(i);
        stdfs::remove(path);
        return std::nullopt;
      });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->index, 2u);
  EXPECT_FALSE(stop->inCut);
  EXPECT_EQ(stop->error.message(), "error moving output file: no room");
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1}));
  // Only the refused file stays in the per-run folder, as one after another leaves it
  // (the job's JobFiles takes it at the end).
  EXPECT_EQ(runFiles().size(), 1u);
  EXPECT_EQ(runFiles().begin()->rfind("span-2-", 0), 0u);
  EXPECT_GT(threads.size(), 1u);
  // The pool's threads recorded it into the job's files: it goes with the job.
  files.reset();
  EXPECT_TRUE(runFiles().empty());
}

TEST_F(CutInOrderTest, AFailedCheckStopsAsARefusedFileWhileTheChecksRunBesideTheCuts) {
  // The check of span 5 fails. Checks run on the cuts' threads, several at once;
  // the stop, the files taken and the file left are those of a take that checked first.
  auto files = std::make_unique<media::JobFiles>();
  std::vector<size_t> taken;
  std::atomic<int> checking{0}, mostAtOnce{0};
  auto stop = media::CutInOrder(
      Media{}, spans(12), standIn(-1, 0), 4, nullptr,
      [&](size_t i, const std::string& path) -> common::Status {
        taken.push_back(i);
        stdfs::remove(path);
        return std::nullopt;
      },
      [&](size_t i, const std::string&, const media::OutputFacts* known) -> common::Status {
        EXPECT_EQ(known, nullptr);  // a cut one by one learns nothing of its file
        const int now = ++checking;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --checking;
        if (i == 5) return common::Error::msg("the clip from 5 s to 5.5 s is short");
        return std::nullopt;
      });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->index, 5u);
  EXPECT_FALSE(stop->inCut);
  EXPECT_EQ(stop->error.message(), "the clip from 5 s to 5.5 s is short");
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(runFiles().size(), 1u);  // the checked file stays for the job's files, as a refused one
  EXPECT_EQ(runFiles().begin()->rfind("span-5-", 0), 0u);
  EXPECT_GT(mostAtOnce.load(), 1);
  files.reset();
  EXPECT_TRUE(runFiles().empty());
}
