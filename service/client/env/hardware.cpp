/*
 * Works out which GPU can encode each video codec by listing the PCI display adapters and running
 * a short ffmpeg test per encoder. DetectGPUWith resets the codec table, turns adapter names into
 * brand and model pairs and has them probed in rising brand rank, so a later success replaces an
 * earlier one. Codecs av1 and vp9 then borrow a GPU from the other entries if they have none.
 * Adapter listing, ffmpeg runs and printing come in through DetectDeps, so they can be replaced.
 * The table has no lock, so detection must finish before other threads read it.
 */
#include "service/client/env/hardware.hpp"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

extern "C" {
#include <pci/pci.h>
}

#include "process/process.hpp"
#include "service/common/json.hpp"
#include "service/common/log.hpp"

namespace vellmark::env {

using common::Error;

namespace {

CodecGPUTable& table() {
  static CodecGPUTable t = InitialCodecGPUMap();
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which plain char can hold for
  // non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- PCI enumeration ------------------------------------------------------------------
//
// libpci reports a fatal problem through its error hook, which must not return. The hook
// jumps back to the enumeration, whose frame between setjmp and the libpci calls holds
// only plain C values, so nothing is skipped that would need a destructor.

thread_local std::jmp_buf* t_pci_escape = nullptr;

extern "C" void pci_fatal(char*, ...) {
  if (t_pci_escape != nullptr) std::longjmp(*t_pci_escape, 1);
  std::abort();  // unreachable: the hook is installed only while an escape is set
}
extern "C" void pci_quiet(char*, ...) {}

// Keeps the string building in a frame of its own, out of the one a longjmp may cut short; no
// libpci call happens in here.
void add_name(std::vector<std::string>* names, const char* name) { names->emplace_back(name); }

// Vendor names for when the pci.ids data cannot be read: enough for the brand words.
const char* fallback_vendor(unsigned vendor_id) {
  // These texts go through collectGPU like any looked-up name, so each must contain the brand word
  // it searches for.
  switch (vendor_id) {
    case 0x10de: return "NVIDIA Corporation";
    case 0x1002:
    case 0x1022: return "Advanced Micro Devices, Inc. [AMD/ATI]";
    case 0x8086: return "Intel Corporation";
    case 0x106b: return "Apple Inc.";
    case 0x1ed5: return "Moore Threads Technology Co.,Ltd";
    default: return nullptr;
  }
}

// Returns false when libpci gave up.
bool enumerate_display_adapters(std::vector<std::string>* names) {
  std::jmp_buf escape;
  struct pci_access* pacc = pci_alloc();
  if (pacc == nullptr) return false;
  // The hooks go in before pci_init, which can already fail; libpci's default error hook would end
  // the process.
  pacc->error = pci_fatal;
  pacc->warning = pci_quiet;
  pacc->debug = pci_quiet;
  t_pci_escape = &escape;
  // setjmp returns 0 on the direct call and 1 when pci_fatal jumps back, possibly with `names`
  // partly filled; the caller drops the list on false.
  if (setjmp(escape) != 0) {
    // libpci's state is unknown here; leaving it allocated is the safe choice (this runs once).
    t_pci_escape = nullptr;
    return false;
  }
  pci_init(pacc);
  pci_scan_bus(pacc);
  for (struct pci_dev* dev = pacc->devices; dev != nullptr; dev = dev->next) {
    pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
    // The high byte is the PCI base class: 0x0300 (VGA) and 0x0302 (3D controller) both give 0x03,
    // while a network card's 0x0200 gives 0x02 and is skipped.
    if ((dev->device_class >> 8) != 0x03) continue;  // display controllers only
    char buf[512];
    // With PCI_LOOKUP_NO_NUMBERS an unresolved name comes back as null instead of as bare hex ids.
    const char* name = pci_lookup_name(pacc, buf, sizeof buf, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE |
                                                                  PCI_LOOKUP_NO_NUMBERS,
                                       dev->vendor_id, dev->device_id);
    // Declared outside the `if` because `name` may point into it until add_name has copied the
    // text.
    char fallback[512];
    if (name == nullptr) {
      const char* vendor = fallback_vendor(dev->vendor_id);
      if (vendor == nullptr) continue;  // no name and no brand: not an adapter we could use
      // Vendor 0x10de with device 0x5a becomes "NVIDIA Corporation Device 005a".
      std::snprintf(fallback, sizeof fallback, "%s Device %04x", vendor, static_cast<unsigned>(dev->device_id));
      name = fallback;
    }
    add_name(names, name);
  }
  pci_cleanup(pacc);
  t_pci_escape = nullptr;
  return true;
}

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// ---- The encoder tests ----------------------------------------------------------------

using ProbeTable = std::vector<std::pair<std::string_view, std::vector<std::string>>>;

// Each entry pairs a codec table key with the ffmpeg arguments that test it. The 10-bit HEVC test
// uses the same encoder as the 8-bit one and differs only in pixel format.
const ProbeTable& nvidia_table() {
  static const ProbeTable t = {
      {"h264", {"-c:v", "h264_nvenc"}},
      {"hevc", {"-c:v", "hevc_nvenc"}},
      {"hevc_10", {"-c:v", "hevc_nvenc", "-pix_fmt", "p010le"}},
      {"av1", {"-c:v", "av1_nvenc"}},
  };
  return t;
}
const ProbeTable& amd_table() {
  static const ProbeTable t = {
      {"h264", {"-c:v", "h264_amf"}},
      {"hevc", {"-c:v", "hevc_amf"}},
      {"hevc_10", {"-c:v", "hevc_amf", "-pix_fmt", "yuv420p10le"}},
      {"av1", {"-c:v", "av1_amf"}},
  };
  return t;
}
const ProbeTable& intel_table() {
  static const ProbeTable t = {
      {"h264", {"-c:v", "h264_qsv"}},
      {"hevc", {"-c:v", "hevc_qsv"}},
      {"hevc_10", {"-c:v", "hevc_qsv", "-pix_fmt", "yuv420p10le"}},
      {"av1", {"-c:v", "av1_qsv"}},
      {"vp9", {"-c:v", "vp9_qsv"}},
  };
  return t;
}
// No av1 or vp9 test here, so on an Apple GPU alone those keys are filled by fill_from.
const ProbeTable& apple_table() {
  static const ProbeTable t = {
      {"h264", {"-c:v", "h264_videotoolbox"}},
      {"hevc", {"-c:v", "hevc_videotoolbox"}},
      {"hevc_10", {"-c:v", "hevc_videotoolbox", "-pix_fmt", "yuv420p10le"}},
  };
  return t;
}

// Applies to each ffmpeg run, so the four NVIDIA tests together may take about 40 seconds.
constexpr std::chrono::milliseconds kTestLimit{10000};

// Runs one ffmpeg test per entry and stores `gpu` under the key when it succeeds. A failure leaves
// the entry alone, so a result from an earlier GPU stays.
void probe(const GPURef& gpu, const ProbeTable& probes, std::string_view label, bool nvidia, const DetectDeps& deps) {
  for (const auto& [key, encoder_args] : probes) {
    deps.print("Testing " + std::string(label) + " codec: " + std::string(key));
    std::vector<std::string> args = {"-hide_banner"};
    // ffmpeg applies options to the file that follows them, so the hwaccel pair has to precede
    // `-i`.
    if (nvidia) args.insert(args.end(), {"-hwaccel", "cuda"});
    args.insert(args.end(), {"-f", "lavfi", "-i", "nullsrc"});
    args.insert(args.end(), encoder_args.begin(), encoder_args.end());
    // nullsrc never ends by itself, so `-t 1` stops the encode after one second of video; the null
    // muxer writes no file.
    args.insert(args.end(), {"-t", "1", "-f", "null", "-"});
    FFmpegRunOutput out = deps.run_ffmpeg(args, kTestLimit);
    if (!out.error) table()[std::string(key)] = gpu;
    if (nvidia && out.output.find("Driver does not support the required nvenc API version") != std::string::npos) {
      deps.print("nv driver too low");
    }
  }
}

// Gives `key` the GPU of the first usable entry among hevc_10, hevc and h264, unless it has its
// own. If hevc_10 is "none" and hevc has an Intel GPU, av1 gets the Intel one. An av1 or vp9 entry
// may therefore name a GPU that did not pass that codec's test.
void fill_from(std::string_view key) {
  auto& t = table();
  auto it = t.find(key);
  if (it != t.end() && it->second && it->second->Brand != kBrandNone) return;
  for (std::string_view from : {"hevc_10", "hevc", "h264"}) {
    auto src = t.find(from);
    if (src != t.end() && src->second && src->second->Brand != kBrandNone) {
      t[std::string(key)] = src->second;
      return;
    }
  }
}

std::string go_seconds(long long ms) {
  // Seconds with the fraction trimmed of trailing zeros, as Go writes "1.5s".
  std::string s = std::to_string(ms / 1000);
  long long frac = ms % 1000;
  if (frac != 0) {
    char buf[8];
    // The zero padding keeps the place value: 1050 ms gives "050", trimmed to "05", so "1.05s"
    // rather than "1.5s".
    std::snprintf(buf, sizeof buf, "%03lld", frac);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

}  // namespace

CodecGPUTable InitialCodecGPUMap() {
  CodecGPUTable t;
  for (auto key : kCodecKeys) t.emplace(std::string(key), std::make_shared<BrandModel>(BrandModel{"none", ""}));
  return t;
}

const CodecGPUTable& CodecGPUMap() { return table(); }

// A known codec without a GPU gives "none"; an empty string means the key is unknown or its entry
// is null.
std::string CodecBrand(std::string_view key) {
  const auto& t = table();
  auto it = t.find(key);
  if (it == t.end() || !it->second) return {};
  return it->second->Brand;
}

void SetCodecGPUMapForTest(CodecGPUTable t) { table() = std::move(t); }

// A higher rank is probed later and so wins a codec that several GPUs can encode. Brands not
// listed get 0 and go first.
int BrandRank(std::string_view brand) {
  if (brand == kBrandApple) return 1;
  if (brand == kBrandIntel) return 2;
  if (brand == kBrandAMD) return 3;
  if (brand == kBrandNVIDIA) return 4;
  return 0;
}

// Matches without regard to case, but the model keeps its original spelling. The first brand in
// the list found anywhere in the name wins; a name with none is dropped by the caller.
std::optional<BrandModel> collectGPU(std::string_view productName) {
  std::string name = lower(productName);
  for (std::string_view brand : {kBrandNVIDIA, kBrandAMD, kBrandIntel, kBrandApple, kBrandMoore}) {
    if (name.find(brand) != std::string::npos) return BrandModel{std::string(brand), std::string(productName)};
  }
  return std::nullopt;
}

void sortGPUs(std::vector<GPURef>& gpus) {
  // The stable sort keeps the listing order within a brand, so of two NVIDIA cards the last one to
  // pass a test gets the codec.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const GPURef& a, const GPURef& b) { return BrandRank(a->Brand) < BrandRank(b->Brand); });
}

// Empty optional: the adapters could not be listed. Empty vector: the listing worked but found no
// usable display adapter.
std::optional<std::vector<std::string>> ListDisplayAdapters() {
  // Without the kernel's PCI views there is nothing to ask (containers, other systems).
  if (!exists("/sys/bus/pci/devices") && !exists("/proc/bus/pci")) return std::nullopt;
  std::vector<std::string> names;
  static std::mutex mu;  // libpci keeps global state of its own
  std::lock_guard lock(mu);
  if (!enumerate_display_adapters(&names)) return std::nullopt;
  return names;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long hours = ms / 3600000;
  long long minutes = (ms / 60000) % 60;
  long long rest = ms % 60000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are shown even when zero if there are hours: 3605500 ms gives 1 hour, 0 minutes and
  // 5500 ms left, so "1h0m5.5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + go_seconds(rest);
}

// Failures come back in `error`, with the output gathered so far beside it, because probe searches
// that text even after a failed run.
FFmpegRunOutput runFFmpegSyncWithTimeout(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const char* path = std::getenv("ffmpegPath");
  if (path == nullptr || *path == '\0') {
    return {{}, Error::msg("ffmpegPath is not set in the environment variables")};
  }
  process::Options opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.deadline = limit;
  // Both streams into one text, in the order the lines arrive.
  std::mutex mu;
  std::string combined;
  auto collect = [&](std::string_view line) {
    std::lock_guard lock(mu);
    combined.append(line);
    combined.push_back('\n');
  };
  opts.on_stdout_line = collect;
  opts.on_stderr_line = collect;
  process::Result res = process::run(opts);
  if (!res.started) return {std::move(combined), Error::msg(res.error)};
  // Checked before the exit code and signal, so a run that hit the limit is reported as a timeout
  // however it ended. A limit of 10000 ms reads "10s".
  if (res.timed_out) {
    std::string limit_text = FormatDuration(limit);
    common::print_line("FFmpeg command timed out after " + limit_text);
    return {std::move(combined), Error::msg("command timed out after " + limit_text)};
  }
  if (res.exit_code == 0) return {std::move(combined), std::nullopt};
  if (res.term_signal != 0) return {std::move(combined), Error::msg("signal: " + std::to_string(res.term_signal))};
  return {std::move(combined), Error::msg("exit status " + std::to_string(res.exit_code))};
}

DetectDeps DefaultDetectDeps() {
  DetectDeps d;
  d.list_adapters = ListDisplayAdapters;
  d.run_ffmpeg = runFFmpegSyncWithTimeout;
  d.print = [](std::string_view line) { common::print_line(line); };
  return d;
}

// Takes the list by value, so sorting leaves the caller's order alone. A brand without a test
// table is printed but claims no codec.
void checkGPUCapability(std::vector<GPURef> gpus, const DetectDeps& deps) {
  sortGPUs(gpus);
  for (const auto& gpu : gpus) {
    if (!gpu) continue;
    deps.print("Checking GPU: " + gpu->Brand + " " + gpu->Model);
    if (gpu->Brand == kBrandApple) {
      probe(gpu, apple_table(), "Apple", false, deps);
    } else if (gpu->Brand == kBrandIntel) {
      probe(gpu, intel_table(), "Intel", false, deps);
    } else if (gpu->Brand == kBrandNVIDIA) {
      probe(gpu, nvidia_table(), "NVIDIA", true, deps);
    } else if (gpu->Brand == kBrandAMD) {
      probe(gpu, amd_table(), "AMD", false, deps);
    }
  }
}

void DetectGPUWith(const DetectDeps& deps) {
  // Drops the results of an earlier run, so a GPU that is gone cannot keep its codecs.
  table() = InitialCodecGPUMap();
  deps.print("检测显卡");

  std::vector<GPURef> gpus;
  std::optional<std::vector<std::string>> names;
  try {
    names = deps.list_adapters();
  } catch (const std::exception&) {
    names.reset();  // no enumeration: no adapters, the start goes on
  }
  if (names) {
    for (const auto& n : *names) {
      if (auto bm = collectGPU(n)) gpus.push_back(std::make_shared<const BrandModel>(std::move(*bm)));
    }
  }

  std::vector<std::string> models;
  for (const auto& g : gpus) models.push_back(g->Model);
  common::json::Writer w;
  w.value(models);
  deps.print("GPU Models: " + w.str());

  checkGPUCapability(gpus, deps);
  // Must follow the probing, since it copies from the entries the tests have just filled.
  fill_from("av1");
  fill_from("vp9");
}

void DetectGPU() { DetectGPUWith(DefaultDetectDeps()); }

}  // namespace vellmark::env
