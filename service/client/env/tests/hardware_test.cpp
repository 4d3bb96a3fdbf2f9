/*
 * Exercises adapter naming, brand ranking, encoder detection, the ffmpeg runner and duration text.
 * Most detection tests fill a fake machine, hand its callbacks to DetectGPUWith, then compare the
 * printed lines, the recorded encode commands and the process-wide codec table with what is
 * expected. That table outlives a test, so each test that runs detection first declares the guard
 * that resets it. Two tests leave the fake: one lists the real adapters, the other runs shell
 * scripts as ffmpeg through the ffmpegPath variable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "service/client/env/hardware.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::env;
using namespace std::chrono_literals;

namespace {

// Fake machine: the adapters it lists and which test encodes pass.
struct FakeMachine {
  std::optional<std::vector<std::string>> adapters;
  std::set<std::string> passing;  // encoders whose test passes; "<encoder>:10" for the 10-bit test
  std::string extra_output;       // added to every test run's output
  std::vector<std::string> printed;
  std::vector<std::vector<std::string>> runs;

  // The callbacks capture `this`, so the object must stay in place and outlive the returned
  // DetectDeps. They read `adapters` and `passing` when called, not when deps() runs.
  DetectDeps deps() {
    DetectDeps d;
    d.list_adapters = [this] { return adapters; };
    d.run_ffmpeg = [this](const std::vector<std::string>& args, std::chrono::milliseconds limit) {
      // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this lambda
      // cannot do.
      EXPECT_EQ(limit, 10s);
      runs.push_back(args);
      FFmpegRunOutput out;
      out.output = extra_output;
      std::string encoder;
      // Writing the bound as i + 1 keeps args[i + 1] in range when "-c:v" comes last, and also
      // holds for an empty list.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-c:v") encoder = args[i + 1];
      }
      // The pixel format option marks the 10-bit test: "hevc_qsv" then becomes "hevc_qsv:10", so
      // passing one of the two says nothing about the other.
      if (std::find(args.begin(), args.end(), "-pix_fmt") != args.end()) encoder += ":10";
      if (!passing.count(encoder)) out.error = common::Error::msg("exit status 1");
      return out;
    };
    d.print = [this](std::string_view line) { printed.emplace_back(line); };
    return d;
  }
};

struct RestoreMap {
  // Runs on every way out of a test, including the early return of a failed ASSERT, so the next
  // test starts with all keys at "none".
  ~RestoreMap() { SetCodecGPUMapForTest(InitialCodecGPUMap()); }
};

}  // namespace

TEST(GPUNames, BrandFromAdapterName) {
  struct Case {
    const char* name;
    const char* brand;  // nullptr: not counted
  } cases[] = {
      {"NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]", "nvidia"},
      {"NVIDIA GeForce RTX 3060", "nvidia"},
      {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "amd"},
      {"Intel Corporation UHD Graphics 630 (Desktop)", "intel"},
      {"Apple Inc. Device 1234", "apple"},
      {"Moore Threads Technology Co.,Ltd MTT S80", "moore"},
      {"NVIDIA nForce with Intel bridge", "nvidia"},  // the first brand word in the fixed order wins
      {"Intel Corporation with AMD inside", "amd"},
      {"ASPEED Technology, Inc. ASPEED Graphics Family", nullptr},
      {"Red Hat, Inc. Virtio 1.0 GPU", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bm = collectGPU(c.name);
    if (c.brand == nullptr) {
      EXPECT_FALSE(bm.has_value());
      continue;
    }
    // Must be fatal, since the lines below dereference the optional.
    ASSERT_TRUE(bm.has_value());
    EXPECT_EQ(bm->Brand, c.brand);
    EXPECT_EQ(bm->Model, c.name);  // the name is kept as given
  }
}

TEST(GPUNames, RankingLowestFirst) {
  auto make = [](const char* brand, const char* model) { return std::make_shared<const BrandModel>(BrandModel{brand, model}); };
  std::vector<GPURef> gpus = {make("nvidia", "n"), make("moore", "m"), make("intel", "i"),
                              make("amd", "a"),    make("apple", "p"), make("none", "x")};
  // Ranks in input order are 4, 0, 2, 3, 1, 0. "m" and "x" tie at 0 and keep their input order,
  // which is what shows the sort to be stable.
  sortGPUs(gpus);
  std::vector<std::string> order;
  for (const auto& g : gpus) order.push_back(g->Model);
  EXPECT_EQ(order, (std::vector<std::string>{"m", "x", "p", "i", "a", "n"}));  // moore counts as 0
}

TEST(GPUDetection, NoAdapterPrintsEmptyListAndTestsNothing) {
  RestoreMap restore;
  for (auto adapters : {std::optional<std::vector<std::string>>{},                       // no enumeration
                        std::optional<std::vector<std::string>>{std::vector<std::string>{}},  // none found
                        std::optional<std::vector<std::string>>{{"ASPEED Graphics Family"}}}) {
    FakeMachine m;
    m.adapters = adapters;
    DetectGPUWith(m.deps());
    // The third case does list an adapter, but its name shows no brand, so it is missing from the
    // printed list as well as from the tests.
    EXPECT_EQ(m.printed, (std::vector<std::string>{"检测显卡", "GPU Models: []"}));
    EXPECT_TRUE(m.runs.empty());
    for (auto key : kCodecKeys) EXPECT_EQ(CodecBrand(key), "none") << key;
  }
}

TEST(GPUDetection, HigherRankedBrandOwnsTheKeysItPasses) {
  RestoreMap restore;
  FakeMachine m;
  m.adapters = std::vector<std::string>{"NVIDIA Corporation AD104 [GeForce RTX 4070]",
                                        "Intel Corporation Alder Lake-S GT1 [UHD Graphics 770]"};
  // NVIDIA passes H.264 and HEVC (not 10-bit, not AV1); Intel passes H.264, HEVC 10-bit and VP9.
  m.passing = {"h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv:10", "vp9_qsv"};
  DetectGPUWith(m.deps());

  ASSERT_GE(m.printed.size(), 2u);
  EXPECT_EQ(m.printed[0], "检测显卡");
  // The list keeps the enumeration order, NVIDIA first, although testing goes by rank.
  EXPECT_EQ(m.printed[1],
            "GPU Models: [\"NVIDIA Corporation AD104 [GeForce RTX 4070]\",\"Intel Corporation Alder Lake-S GT1 [UHD "
            "Graphics 770]\"]");
  // Intel (rank 2) is tested before NVIDIA (rank 4).
  std::vector<std::string> checks;
  for (const auto& l : m.printed) {
    if (l.rfind("Checking GPU: ", 0) == 0) checks.push_back(l);
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"Checking GPU: intel Intel Corporation Alder Lake-S GT1 [UHD Graphics 770]",
                                              "Checking GPU: nvidia NVIDIA Corporation AD104 [GeForce RTX 4070]"}));

  // Both brands pass "h264": Intel, tested first, takes the key and NVIDIA then replaces it.
  EXPECT_EQ(CodecBrand("h264"), "nvidia");
  EXPECT_EQ(CodecBrand("hevc"), "nvidia");
  // NVIDIA's later failure on this key must leave Intel's entry alone.
  EXPECT_EQ(CodecBrand("hevc_10"), "intel");
  EXPECT_EQ(CodecBrand("vp9"), "intel");
  // AV1 passed nowhere: it takes the entry of "hevc_10" first (the same adapter record).
  EXPECT_EQ(CodecBrand("av1"), "intel");
  // Compares the shared pointers, so an equal but separate record would not do.
  EXPECT_EQ(CodecGPUMap().at("av1"), CodecGPUMap().at("hevc_10"));

  // The test command of NVIDIA's "h264".
  std::vector<std::string> expected = {"-hide_banner", "-hwaccel", "cuda", "-f", "lavfi", "-i", "nullsrc",
                                       "-c:v", "h264_nvenc", "-t", "1", "-f", "null", "-"};
  // Whole argument lists are compared, so the order of the options counts too.
  EXPECT_NE(std::find(m.runs.begin(), m.runs.end(), expected), m.runs.end());
  // Intel tries its five keys, NVIDIA its four.
  EXPECT_EQ(m.runs.size(), 9u);
}

TEST(GPUDetection, OldNVIDIADriverIsAnnounced) {
  RestoreMap restore;
  FakeMachine m;
  m.adapters = std::vector<std::string>{"NVIDIA Corporation TU106 [GeForce RTX 2060]"};
  // `passing` stays empty, so each test encode fails and also carries this driver message.
  m.extra_output = "[h264_nvenc @ 0x1] Driver does not support the required nvenc API version. Required: 12.1\n";
  DetectGPUWith(m.deps());
  size_t notices = 0;
  // Each comparison adds 0 or 1.
  for (const auto& l : m.printed) notices += l == "nv driver too low";
  EXPECT_EQ(notices, 4u);  // once per key tried
  for (auto key : kCodecKeys) EXPECT_EQ(CodecBrand(key), "none") << key;
}

TEST(GPUDetection, AppleAndAMDTablesAndFallbacks) {
  RestoreMap restore;
  FakeMachine m;
  m.adapters = std::vector<std::string>{"Apple M1", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 23"};
  m.passing = {"h264_videotoolbox", "hevc_videotoolbox", "h264_amf"};
  DetectGPUWith(m.deps());
  // Apple (rank 1) passes "h264" first, then AMD (rank 3) takes it over.
  EXPECT_EQ(CodecBrand("h264"), "amd");
  EXPECT_EQ(CodecBrand("hevc"), "apple");
  // A pass on plain "hevc" does not fill the 10-bit key.
  EXPECT_EQ(CodecBrand("hevc_10"), "none");
  EXPECT_EQ(CodecBrand("av1"), "apple");  // from "hevc"
  // No VP9 encoder passes either; the key ends with Apple, not with AMD, which holds "h264".
  EXPECT_EQ(CodecBrand("vp9"), "apple");
  // Apple tries three keys, AMD four.
  EXPECT_EQ(m.runs.size(), 7u);
}

TEST(GPUDetection, ThisMachineStartsFast) {
  RestoreMap restore;
  // Whatever the machine has, listing must answer and never throw.
  auto names = ListDisplayAdapters();
  // An empty optional is a valid answer here: PCI enumeration may not be possible on the test
  // machine.
  if (names) {
    for (const auto& n : *names) EXPECT_FALSE(n.empty());
  }
  // Without display adapters the real detection runs no test encode.
  if (!names || names->empty()) {
    // The real dependencies print to standard output, so it has to be captured.
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    DetectGPU();
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "检测显卡\nGPU Models: []\n");
    EXPECT_LT(took, 5s);
    for (auto key : kCodecKeys) EXPECT_EQ(CodecBrand(key), "none") << key;
  }
}

TEST(GPUDetection, TestEncodeTimeLimit) {
  char tmpl[] = "/tmp/vm_hw_test_XXXXXX";
  // mkdtemp writes the final name into its argument, hence the writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // An optional tells "was not set" from "was set to empty", and the string copy survives the
  // later changes to the variable.
  std::optional<std::string> saved;
  if (const char* old = std::getenv("ffmpegPath")) saved = old;

  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
    ::setenv("ffmpegPath", p.c_str(), 1);
  };

  // With exec, sleep takes over the shell's own process, so killing that process ends it. A
  // separate child could live on with the output still open.
  script("hang", "echo started >&2\nexec sleep 30\n");
  testing::internal::CaptureStdout();
  auto out = runFFmpegSyncWithTimeout({"-f", "lavfi"}, 300ms);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "command timed out after 300ms");
  EXPECT_EQ(printed, "FFmpeg command timed out after 300ms\n");
  // Output written before the kill is still returned.
  EXPECT_NE(out.output.find("started"), std::string::npos);

  // Writes one line to each stream, since both must arrive in the same output string.
  script("both", "echo 'to out'\necho 'Driver does not support the required nvenc API version' >&2\nexit 1\n");
  out = runFFmpegSyncWithTimeout({}, 10s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 1");
  EXPECT_NE(out.output.find("to out"), std::string::npos);
  EXPECT_NE(out.output.find("nvenc API version"), std::string::npos);

  script("ok", "exit 0\n");
  EXPECT_FALSE(runFFmpegSyncWithTimeout({}, 10s).error);

  ::unsetenv("ffmpegPath");
  // Without the variable the runner reports the same text that RequireSetting produces.
  out = runFFmpegSyncWithTimeout({}, 10s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "ffmpegPath is not set in the environment variables");

  // A variable that was unset before the test stays unset.
  if (saved) ::setenv("ffmpegPath", saved->c_str(), 1);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

TEST(GPUDetection, DurationNotation) {
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(0ms), "0s");
  // From one minute up the units are split: 90 s is 1 minute and 30 seconds.
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  // Zero minutes and seconds are still written after an hour part.
  EXPECT_EQ(FormatDuration(3600s), "1h0m0s");
}
