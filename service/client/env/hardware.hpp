// Graphics hardware: which display adapters the machine has and which of their
// hardware video encoders work.
//
// DetectGPU runs once during start-up, before the service accepts jobs. It lists the
// display adapters (PCI enumeration with the pci.ids names), prints them for the pages
// ("GPU Models: [...]"), tries each adapter's encoders with a one-second test encode
// and fills CodecGPUMap, which every video encode reads afterwards.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/error.hpp"

namespace vellmark::env {

// "none", "apple", "intel", "amd", "nvidia" or "moore".
using GPUBrand = std::string;
inline constexpr std::string_view kBrandNone = "none";
inline constexpr std::string_view kBrandApple = "apple";
inline constexpr std::string_view kBrandIntel = "intel";
inline constexpr std::string_view kBrandAMD = "amd";
inline constexpr std::string_view kBrandNVIDIA = "nvidia";
inline constexpr std::string_view kBrandMoore = "moore";

struct BrandModel {
  GPUBrand Brand;
  std::string Model;  // the adapter's product name
};
using GPURef = std::shared_ptr<const BrandModel>;

// "h264", "hevc", "hevc_10" (10-bit HEVC), "av1", "vp9".
using CodecKey = std::string;
inline constexpr std::array<std::string_view, 5> kCodecKeys = {"h264", "hevc", "hevc_10", "av1", "vp9"};

// Codec key -> the adapter whose encoder passed its test, or a record of brand "none".
// Several keys may refer to the same adapter record.
using CodecGPUTable = std::map<CodecKey, GPURef, std::less<>>;

// The process-wide table. Written only during start-up (DetectGPU), read-only afterwards.
const CodecGPUTable& CodecGPUMap();
// The brand of a key's entry; empty when the key has no entry.
std::string CodecBrand(std::string_view key);
// The table as the process starts: every key with a record of its own, brand "none".
CodecGPUTable InitialCodecGPUMap();
// Replaces the table. For tests only; not safe while jobs run.
void SetCodecGPUMapForTest(CodecGPUTable table);

// Brand ranks: "none" 0, "apple" 1, "intel" 2, "amd" 3, "nvidia" 4, anything else 0.
int BrandRank(std::string_view brand);
// The brand an adapter name shows ("nvidia", "amd", "intel", "apple", "moore", looked
// for in this order, letter case ignored); nothing when it shows none. The record keeps
// the name as given.
std::optional<BrandModel> collectGPU(std::string_view productName);
// Orders adapters by brand rank, lowest first (stable).
void sortGPUs(std::vector<GPURef>& gpus);

// The display adapters of the machine, each named "<vendor> <device>" from the pci.ids
// data ("NVIDIA Corporation GA106 [GeForce RTX 3060]"). Nothing when PCI enumeration is
// not possible here; an empty list when it answers without display adapters.
std::optional<std::vector<std::string>> ListDisplayAdapters();

// The outcome of a test encode: ffmpeg's standard output and error together, and the
// run's failure (nullopt when ffmpeg ended with status 0).
struct FFmpegRunOutput {
  std::string output;
  common::Status error;
};

// Runs ffmpeg ("ffmpegPath") with exactly `args` under `limit`. When the limit passes the
// process is killed, "FFmpeg command timed out after <limit>" is printed on standard output
// and the error is "command timed out after <limit>" ("10s", "250ms").
FFmpegRunOutput runFFmpegSyncWithTimeout(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// A duration as the pages' logs have always shown it: "10s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

// What detection talks to; replaced in tests.
struct DetectDeps {
  std::function<std::optional<std::vector<std::string>>()> list_adapters;
  std::function<FFmpegRunOutput(const std::vector<std::string>&, std::chrono::milliseconds)> run_ffmpeg;
  std::function<void(std::string_view)> print;
};
// The real machine: ListDisplayAdapters, runFFmpegSyncWithTimeout, flushed standard output.
DetectDeps DefaultDetectDeps();

// Start-up's hardware step. Prints "检测显卡", then "GPU Models: " and the JSON list of
// adapter names, then for each adapter "Checking GPU: <brand> <model>" and the encoder
// tests ("Testing NVIDIA codec: h264", ..., and "nv driver too low" when the NVIDIA driver
// is too old), and fills CodecGPUMap. Never fails: without adapters, or without PCI
// enumeration, nothing is tested and every key stays "none".
void DetectGPU();
// The same with replaced dependencies. Starts from InitialCodecGPUMap().
void DetectGPUWith(const DetectDeps& deps);

// Tests the encoders of each adapter, lowest rank first, so that a higher-ranked brand
// owns the keys its encoders pass.
void checkGPUCapability(std::vector<GPURef> gpus, const DetectDeps& deps);

}  // namespace vellmark::env
