// The import step run on a fake connection, with small media made by ffmpeg.
#include "service/client/check/import.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "service/client/database/database.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using nlohmann::json;

namespace {

// Stands in for the page's connection: it keeps each frame as text in the order sent and reports
// success for every write, so no job fails on sending.
struct FakeConn : send::Conn {
  std::vector<std::string> frames;
  common::Status WriteText(std::string_view frame) override {
    // The view is copied into a string because the sender's buffer need not outlive the call.
    frames.emplace_back(frame);
    return std::nullopt;
  }
  // Needs at least one frame, as back() on an empty vector is undefined.
  json last() const { return json::parse(frames.back()); }
  std::vector<json> events(const std::string& kind) const {
    std::vector<json> out;
    for (auto& f : frames) {
      auto j = json::parse(f);
      if (j["event"] == kind) out.push_back(j);
    }
    return out;
  }
};

// Set by SetUpTestSuite; p, and folder through it, give usable paths only after that.
std::string g_dir;  // media made once for the whole suite

// ASSERT_TRUE works only in a function returning void and leaves just this helper, so the caller
// carries on after a failed command.
void ffmpeg(std::vector<std::string> args) {
  // "-v error" limits the output to errors, which keeps the text shown on failure short, and "-y"
  // overwrites without asking.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run({.argv = argv});
  ASSERT_TRUE(r.ok()) << r.err;
}

std::string p(const std::string& rel) { return g_dir + "/" + rel; }

void copy(const std::string& from, const std::string& to) {
  // Creates missing parent folders, so tests can name nested targets directly.
  stdfs::create_directories(stdfs::path(to).parent_path());
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
}

// The source media are made once, as encoding is the slow part. Each test copies what it needs
// into a folder of its own, so a walk finds just that test's files and the sources stay untouched.
class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "import-test-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    ::setenv("tempDirPath", (g_dir + "/run").c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    stdfs::create_directories(g_dir + "/run");
    // ffmpeg does not create missing output folders, so this one must exist before the first
    // command.
    stdfs::create_directories(g_dir + "/src");
    // A 64x48 video with sound, another one with other pictures, a silent one, a
    // 48x64 one, a rotated copy of the 64x48 one and a short tone.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=0.5", "-shortest", "-c:v", "libx264", "-c:a", "aac", p("src/v1.mp4")});
    // The frame size and length of v1 with other pictures and another tone, so both can be
    // imported together without being duplicates.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
            "sine=frequency=220:duration=0.5", "-shortest", "-c:v", "libx264", "-c:a", "aac", p("src/v2.mp4")});
    // No audio input, hence no audio stream, which the silence rules must refuse.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.6", "-c:v", "libx264", p("src/mute.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=48x64:rate=10:duration=0.5", "-c:v", "libx264", p("src/tall.mp4")});
    // The stream is copied, not encoded again: the coded picture stays 64x48 and only the rotation
    // is added.
    ffmpeg({"-i", p("src/mute.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", p("src/rotated.mov")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=0.5", "-c:a", "libmp3lame", p("src/tone.mp3")});
    // One frame without a duration, for the test that gives an image a video's name.
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", p("src/still.png")});
  }
  static void TearDownTestSuite() {
    // The instance is shared by the jobs of the whole suite, so it is closed here, before the
    // folder goes, and not after each test.
    database::CloseInstance();
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }

  // Runs one import job and returns what it sent.
  FakeConn run(const json& request, const check::ImportRules& rules = check::SplitDurationRules()) {
    FakeConn conn;
    // The request goes in as text, so each test also covers its parsing. The default rules walk
    // the paths and set no limit on type, size or duration.
    check::CreateAssetsWith(conn, request.dump(), rules);
    // A job has to answer in any case, and the tests read the last frame without looking first.
    EXPECT_FALSE(conn.frames.empty());
    return conn;
  }
  // A fresh folder of copies for one test.
  std::string folder(const std::string& name) {
    std::string d = p("cases/" + name);
    // An existing folder is kept with its contents, so every test needs a name of its own.
    stdfs::create_directories(d);
    return d;
  }
};

std::vector<std::string> asset_paths(const json& success) {
  std::vector<std::string> out;
  for (auto& a : success["payload"]["assets"]) out.push_back(a["original"]["absPath"]);
  return out;
}

}  // namespace

TEST_F(Import, WalkOrderHiddenFilesProgressAndStore) {
  std::string d = folder("walk");
  copy(p("src/v2.mp4"), d + "/b.mp4");
  copy(p("src/v1.mp4"), d + "/.cache/a.mp4");  // visible file inside a hidden folder
  copy(p("src/tone.mp3"), d + "/.clip.mp3");   // hidden file: left out
  copy(p("src/mute.mp4"), d + "/C.MP4");
  FakeConn c = run({{"paths", {d}}});
  auto success = c.last();
  ASSERT_EQ(success["event"], "success") << c.frames.back();
  // The order is by byte value: "." comes before "C", and capitals come before "b". The hidden
  // .clip.mp3 is missing.
  EXPECT_EQ(asset_paths(success), (std::vector<std::string>{d + "/.cache/a.mp4", d + "/C.MP4", d + "/b.mp4"}));

  // First each file as its check begins (progress 0), then each record as it is stored.
  auto events = c.events("progress");
  // Three files with two events each. Every check comes before the first store, so the halves do
  // not mix.
  ASSERT_EQ(events.size(), 6u);
  std::vector<json> checking(events.begin(), events.begin() + 3), progress(events.begin() + 3, events.end());
  std::vector<double> totals;
  for (size_t i = 0; i < checking.size(); ++i) {
    EXPECT_EQ(checking[i]["payload"]["name"], asset_paths(success)[i]);
    EXPECT_EQ(checking[i]["payload"]["count"], i + 1);
    EXPECT_EQ(checking[i]["payload"]["totalCount"], 3);
    EXPECT_EQ(checking[i]["payload"]["progress"], 0);
    totals.push_back(checking[i]["payload"]["totalProgress"]);
  }
  // These values fit (count - 1 + progress) / 3 to two places: 0/3, 1/3 and 2/3.
  EXPECT_EQ(totals, (std::vector<double>{0, 0.33, 0.67}));
  // Emptied for the second round, as the comparison below expects three values and not six.
  totals.clear();
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["payload"]["name"], asset_paths(success)[i]);
    EXPECT_EQ(progress[i]["payload"]["count"], i + 1);
    EXPECT_EQ(progress[i]["payload"]["totalCount"], 3);
    EXPECT_EQ(progress[i]["payload"]["progress"], 1);
    totals.push_back(progress[i]["payload"]["totalProgress"]);
  }
  // With progress 1 the same sum gives 1/3, 2/3 and 3/3.
  EXPECT_EQ(totals, (std::vector<double>{0.33, 0.67, 1}));

  // Each record is stored as sent.
  auto db = database::GetInstance();
  ASSERT_TRUE(db.ok());
  for (auto& a : success["payload"]["assets"]) {
    auto m = db.value()->ReadMedia(a["id"]);
    ASSERT_TRUE(m.ok());
    // Both sides are compared as parsed JSON, so the order of keys does not matter.
    EXPECT_EQ(json::parse(common::ToJSON(m.value()).value()), a);
  }
}

TEST_F(Import, EmptyPathsAndEmptyFoldersSucceedWithNoAssets) {
  std::string d = folder("empty");
  stdfs::create_directories(d + "/inner");
  // An empty list, a folder holding only an empty folder, a request without "paths" and a null
  // request all lead to an empty list of files.
  for (const json& req : {json{{"paths", json::array()}}, json{{"paths", {d}}}, json::object(), json(nullptr)}) {
    FakeConn c = run(req);
    // One frame means that no progress was sent before the answer.
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], R"({"event":"success","payload":{"assets":[]}})");
  }
}

TEST_F(Import, RequestAndWalkFailures) {
  FakeConn c = run(json{{"paths", "not a list"}});
  // rfind with position 0 finds the prefix only at the very start. The rest of the message comes
  // from the parser and is left open.
  EXPECT_EQ(c.last()["payload"]["message"].get<std::string>().rfind("error unmarshaling upstream message: ", 0), 0u);

  // The path has no known ending either, but the walk comes before the check of endings and fails
  // first.
  c = run({{"paths", {p("nowhere")}}});
  EXPECT_EQ(c.last()["payload"]["message"],
            "error getting file paths: lstat " + p("nowhere") + ": no such file or directory");

  std::string d = folder("ext");
  // A good file next to the bad one: the endings of the whole list are checked before the first
  // probe, so this one is not announced either.
  copy(p("src/v1.mp4"), d + "/a.mp4");
  std::ofstream(d + "/notes.txt") << "x";
  c = run({{"paths", {d}}});
  ASSERT_EQ(c.frames.size(), 1u);  // nothing probed, nothing progressed
  EXPECT_EQ(c.last(), (json{{"event", "error"},
                            {"payload", {{"name", "ExtensionError"}, {"invalidPaths", {d + "/notes.txt"}}}}}));

  // Without any files the job still reads the named records, and an unknown id ends it.
  c = run({{"paths", json::array()}, {"importedAssetIds", {"00000000-0000-3000-8000-000000000000"}}});
  EXPECT_EQ(c.last()["payload"]["message"], "error reading imported asset from database: Key not found");
}

TEST_F(Import, DuplicatesWithinARequestAndAgainstImportedRecords) {
  std::string d = folder("dup");
  copy(p("src/v1.mp4"), d + "/one.mp4");
  copy(p("src/v1.mp4"), d + "/copy/one-again.mp4");
  // The same file named twice.
  FakeConn c = run({{"paths", {d + "/one.mp4", d + "/one.mp4"}}});
  EXPECT_EQ(c.last()["payload"],
            (json{{"name", "DuplicateError"}, {"duplicatePaths", {d + "/one.mp4", d + "/one.mp4"}}}));
  // Both copies were checked; neither was stored.
  auto checked = c.events("progress");
  // One event for each mention of the file; the storing round, which sends progress 1, was not
  // reached.
  ASSERT_EQ(checked.size(), 2u);
  for (auto& e : checked) EXPECT_EQ(e["payload"]["progress"], 0);

  // Import one, then its copy under another name, naming the first.
  c = run({{"paths", {d + "/one.mp4"}}});
  ASSERT_EQ(c.last()["event"], "success");
  // The id is taken from the answer, as a page would do to name the record in its next request.
  std::string id = c.last()["payload"]["assets"][0]["id"];
  // Only the copy's folder is walked, so the other path in the error can come only from the named
  // record. Earlier records stand before new ones in the joined list, which puts one.mp4 first.
  c = run({{"paths", {d + "/copy"}}, {"importedAssetIds", {id}}});
  EXPECT_EQ(c.last()["payload"],
            (json{{"name", "DuplicateError"}, {"duplicatePaths", {d + "/one.mp4", d + "/copy/one-again.mp4"}}}));
  // The stored record now carries its content sum.
  auto stored = database::GetInstance().value()->ReadMedia(id);
  ASSERT_TRUE(stored.ok());
  // The sum was written by the duplicate check itself, so it is kept although that job ended in an
  // error.
  EXPECT_EQ(stored->contentSum.size(), 64u);

  // Without naming it, the same file imports again as a new record.
  c = run({{"paths", {d + "/copy"}}});
  // New files are compared with the records named in the request, not with everything in the
  // store.
  ASSERT_EQ(c.last()["event"], "success");
  EXPECT_NE(c.last()["payload"]["assets"][0]["id"], id);
}

TEST_F(Import, KindAndFrameSizeChecks) {
  std::string d = folder("kind");
  copy(p("src/v1.mp4"), d + "/v1.mp4");
  copy(p("src/tone.mp3"), d + "/tone.mp3");
  copy(p("src/tall.mp4"), d + "/tall.mp4");
  copy(p("src/v2.mp4"), d + "/v2.mp4");

  // The two files differ in content, so the duplicate check lets them through to the type check,
  // which names only the tone.
  FakeConn c = run({{"paths", {d + "/v1.mp4", d + "/tone.mp3"}}}, check::ModifyDimensionRules());
  EXPECT_EQ(c.last()["payload"], (json{{"name", "MediaTypeError"},
                                       {"invalidPaths", {d + "/tone.mp3"}},
                                       {"supportedType", "video"}}));

  // Overlay audio: paths are not walked; a video is refused, a folder fails to probe.
  c = run({{"paths", {d + "/v1.mp4"}}}, check::SoundtrackAudioRules());
  EXPECT_EQ(c.last()["payload"]["supportedType"], "audio");
  // With walk off the folder itself is probed as if it were a file, although it holds a usable
  // tone.
  c = run({{"paths", {d}}}, check::SoundtrackAudioRules());
  EXPECT_EQ(c.last()["event"], "error");
  c = run({{"paths", {d + "/tone.mp3"}}}, check::SoundtrackAudioRules());
  EXPECT_EQ(c.last()["event"], "success");

  // A path is a file name, never a protocol or an option.
  for (std::string odd : {"concat:" + d + "/tone.mp3|" + d + "/tone.mp3", std::string("-version")}) {
    // These rules do not walk, so the string reaches the probing step unchanged. The tone exists,
    // and ffprobe could open the first string through its concat protocol; the error shows that it
    // was looked up as a file name.
    c = run({{"paths", {odd}}}, check::SoundtrackAudioRules());
    EXPECT_EQ(c.last()["payload"], (json{{"name", "FileNotExistsError"}, {"path", odd}})) << odd;
  }

  // Frame size over the imported and the new records.
  c = run({{"paths", {d + "/v1.mp4"}}}, check::TextShapeRules());
  ASSERT_EQ(c.last()["event"], "success");
  std::string id = c.last()["payload"]["assets"][0]["id"];
  // These are the same rules as TextShapeRules. The new file is alone in its request, so the
  // second size must come from the imported record, whose group stands first.
  c = run({{"paths", {d + "/tall.mp4"}}, {"importedAssetIds", {id}}}, check::VideoOnImageRules());
  EXPECT_EQ(c.last()["payload"], (json{{"name", "SameDimensionError"},
                                       {"dimensionGroups",
                                        {{{"width", 64}, {"height", 48}, {"paths", {d + "/v1.mp4"}}},
                                         {{"width", 48}, {"height", 64}, {"paths", {d + "/tall.mp4"}}}}}}));
  // The same frame size as v1 but other content, so both the duplicate and the size check pass.
  c = run({{"paths", {d + "/v2.mp4"}}, {"importedAssetIds", {id}}}, check::TextShapeRules());
  EXPECT_EQ(c.last()["event"], "success");
}

TEST_F(Import, RotatedSourceHasItsDisplayedSize) {
  std::string d = folder("rot");
  // Taken by their coded sizes, 64x48 and 48x64, these two files would be refused as different.
  copy(p("src/rotated.mov"), d + "/rotated.mov");
  copy(p("src/tall.mp4"), d + "/tall.mp4");
  // 64x48 turned by 90 degrees shows as 48x64, the same size as the tall one.
  FakeConn c = run({{"paths", {d}}}, check::TextShapeRules());
  ASSERT_EQ(c.last()["event"], "success") << c.frames.back();
  // The first asset is the rotated file, as "rotated.mov" sorts before "tall.mp4".
  auto v = c.last()["payload"]["assets"][0]["info"]["videoStreams"][0];
  EXPECT_EQ(v["width"], 48);
  EXPECT_EQ(v["height"], 64);
  EXPECT_EQ(v["inverse"], true);
}

TEST_F(Import, AnImageRenamedAsAVideoFailsItsProbe) {
  std::string d = folder("image");
  // The new name gets past the check of endings, which does not open the file, so the refusal has
  // to come from the probe.
  copy(p("src/still.png"), d + "/still.mp4");
  FakeConn c = run({{"paths", {d}}});
  EXPECT_EQ(c.last(), (json{{"event", "error"}, {"payload", {{"message", "duration is 0, probably an image"}}}}));
}

TEST_F(Import, SilenceRulesNeedAudioAndBoundDurations) {
  std::string d = folder("silence");
  copy(p("src/mute.mp4"), d + "/mute.mp4");
  copy(p("src/tone.mp3"), d + "/tone.mp3");
  FakeConn c = run({{"paths", {d}}}, check::SilenceRules());
  // The silent video lasts about 0.6 s, which is within the bounds, so the missing audio stream is
  // its only offence.
  EXPECT_EQ(c.last()["payload"], (json{{"name", "AudioStreamError"}, {"invalidPaths", {d + "/mute.mp4"}}}));

  auto rules = check::SilenceRules();
  EXPECT_EQ(rules.maxDuration, 72000);
  ::setenv("hasAudioWaveform", "false", 1);
  // The setting is read at each call, so the rules fetched above keep their 72000.
  EXPECT_EQ(check::SilenceRules().maxDuration, 11600);
  ::unsetenv("hasAudioWaveform");
  rules.maxDuration = 0;  // shorter than any file
  c = run({{"paths", {d + "/tone.mp3"}}}, rules);
  // The tone lasts about half a second, more than 0. Durations are checked before audio streams.
  EXPECT_EQ(c.last()["payload"]["name"], "DurationError");
  EXPECT_EQ(c.last()["payload"]["max"], 0);

  // A preparation step replaces the plain progress; its failure is wrapped.
  rules = check::SilenceRules();
  int calls = 0;
  // The counter is captured by reference, so it shows afterwards how often the job called the
  // step.
  rules.prepare = [&](common::Media& m, long long count, long long total, const send::ProgressSender& progress) {
    ++calls;
    progress(m.original.absPath, count, total, 0.5);
    // A Status that holds an error means failure: the job stops before this record is written to
    // the store.
    return common::Status(common::Error::msg("no audio copy"));
  };
  c = run({{"paths", {d + "/tone.mp3"}}}, rules);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.events("progress").at(0)["payload"]["progress"], 0);  // the check of the file
  // The value sent by the step itself, in the place where the plain event would carry progress 1.
  EXPECT_EQ(c.events("progress").at(1)["payload"]["progress"], 0.5);
  EXPECT_EQ(c.last()["payload"]["message"], "error creating assets: no audio copy");
}
