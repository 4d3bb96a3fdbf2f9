/*
 * Builds the service's failure values and gives each typed record its message text and its JSON
 * payload. The `New...` functions fill a fresh record through `make`, which passes it to
 * `Error::typed`; there the message is taken from the record once, so all facts must be in place
 * by then. Wrapping adds text around a message and keeps the cause, so a record further down the
 * chain can still be found. Messages are text for people, while the payloads carry the same
 * failures as separate fields led by the name.
 */
#include "service/common/error.hpp"

namespace vellmark::common {

// The kind stays Plain and there is neither record nor cause, so `find<T>()` gives null for every
// type.
Error Error::msg(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

// Wrapping a NoSpaceError with the prefix "error moving output file: " gives "error moving output
// file: no space left on temporary volume or destination volume". The result is Plain, so
// `record()` is null, yet `find<NoSpaceError>()` still reaches the record through the cause.
Error Error::wrap(std::string prefix, const Error& cause, std::string suffix) {
  Error e;
  e.message_ = std::move(prefix) + cause.message() + std::move(suffix);
  // The cause is copied, so the caller's error may go away. The copy shares its record and its own
  // causes through shared pointers, so a long chain isn't duplicated.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// `record` must not be null, as it is dereferenced right away.
Error Error::typed(std::shared_ptr<const Record> record) {
  Error e;
  e.kind_ = Kind::Typed;
  // Has to come before the move below, which leaves `record` empty. The text is fixed here:
  // `message()` of the error never asks the record again.
  e.message_ = record->message();
  e.record_ = std::move(record);
  return e;
}

Error Error::bare(std::string message) {
  Error e;
  // The kind is all that sets this apart from `msg`; whoever sends the error has to look at it.
  e.kind_ = Kind::Bare;
  e.message_ = std::move(message);
  return e;
}

// {"a", "b c"} gives "[a b c]": items aren't quoted, so the text can't be split back into them. An
// empty list gives "[]".
std::string format_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s + "]";
}

std::string join_lines(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    // The break goes before every item but the first, so the text has none at its end, and an
    // empty list gives an empty text.
    if (i) s += '\n';
    s += items[i];
  }
  return s;
}

// ---- messages -----------------------------------------------------------------------------

std::string FFprobeError::message() const { return "ffprobe error: " + message_text + "\npath: " + path; }
std::string FileNotExistsError::message() const { return "file does not exist: " + path; }
// With args {"a", "b"} and output "x" the text ends in "using command [a b] with output x".
std::string NVDriverError::message() const {
  return "nvidia gpu driver failed using command " + format_list(args) + " with output " + output;
}
std::string FileCorruptionError::message() const {
  return "file is probably corrupted. try to play it\n" + format_list(args);
}
std::string NoSpaceError::message() const { return "no space left on temporary volume or destination volume"; }
std::string OutOfMemoryError::message() const { return "out of memory"; }
std::string InputNotFoundError::message() const { return "input not found"; }
std::string AudioStreamError::message() const {
  return "asset should have at least one audio stream, below paths are invalid\n" + join_lines(invalidPaths);
}
std::string DuplicateError::message() const { return "duplicate files:\n" + join_lines(duplicatePaths); }
// Both lists are always announced, so when one is empty its phrase is followed by no path. With
// min 1 and max 60 the text starts "only supports duration between 1 - 60".
std::string DurationError::message() const {
  return "only supports duration between " + std::to_string(min) + " - " + std::to_string(max) +
         ", below paths are too long " + join_lines(tooLongPaths) + ", below paths are too short " +
         join_lines(tooShortPaths);
}
std::string ExtensionError::message() const {
  return "below paths are neither audio nor video " + join_lines(invalidPaths) + "\n";
}
std::string MediaTypeError::message() const {
  // The paths are described as the opposite of what is supported. Any value but "audio" is treated
  // as video, so those paths are then called audio.
  std::string other = supportedType == "audio" ? "video" : "audio";
  return "only supports " + supportedType + ", below paths are " + other + ", unable to import\n" +
         join_lines(invalidPaths);
}
// The groups are left out of the text and reach the receiver only through the JSON payload.
std::string SameDimensionError::message() const { return "all assets should have the same dimension"; }

// ---- JSON payloads ------------------------------------------------------------------------

void FFprobeError::write_json(json::Writer& w) const {
  // "message" carries the bare `message_text`, not the composed text of `message()`, since the
  // path has a field of its own.
  w.begin_object().field("name", name()).field("message", message_text).field("path", path).end_object();
}
void FileNotExistsError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("path", path).end_object();
}
void NVDriverError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("args", args).field("output", output).end_object();
}
void FileCorruptionError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("args", args).end_object();
}
// There are no facts to add, so the name alone tells this failure apart.
void NoSpaceError::write_json(json::Writer& w) const { w.begin_object().field("name", name()).end_object(); }
void OutOfMemoryError::write_json(json::Writer& w) const { w.begin_object().field("name", name()).end_object(); }
void InputNotFoundError::write_json(json::Writer& w) const { w.begin_object().field("name", name()).end_object(); }
void AudioStreamError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("invalidPaths", invalidPaths).end_object();
}
void DuplicateError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("duplicatePaths", duplicatePaths).end_object();
}
void DurationError::write_json(json::Writer& w) const {
  // The two lists and the limits stay separate here, so a receiver needn't take the message apart.
  w.begin_object()
      .field("name", name())
      .field("tooLongPaths", tooLongPaths)
      .field("tooShortPaths", tooShortPaths)
      .field("min", min)
      .field("max", max)
      .end_object();
}
void ExtensionError::write_json(json::Writer& w) const {
  w.begin_object().field("name", name()).field("invalidPaths", invalidPaths).end_object();
}
void MediaTypeError::write_json(json::Writer& w) const {
  w.begin_object()
      .field("name", name())
      .field("invalidPaths", invalidPaths)
      .field("supportedType", supportedType)
      .end_object();
}
void SameDimensionError::write_json(json::Writer& w) const {
  // The array is opened by hand because its items are objects. Each group opens and closes its own
  // object, and the array is closed before the outer one; with no groups it is empty.
  w.begin_object().field("name", name()).key("dimensionGroups").begin_array();
  for (const auto& g : dimensionGroups) {
    w.begin_object().field("width", g.width).field("height", g.height).field("paths", g.paths).end_object();
  }
  w.end_array().end_object();
}

// ---- constructors -------------------------------------------------------------------------

template <class T, class F>
static Error make(F&& fill) {
  // The record can be changed only inside `fill`. Afterwards it is held as a const Record, and
  // `typed` reads its message at once, so a fact set later would be missing from the text.
  auto r = std::make_shared<T>();
  fill(*r);
  return Error::typed(std::move(r));
}

Error NewFFprobeError(std::string message, std::string path) {
  // The parameters are captured by reference and moved out. That holds because `make` calls the
  // function exactly once, before this one returns.
  return make<FFprobeError>([&](auto& r) {
    r.message_text = std::move(message);
    r.path = std::move(path);
  });
}
Error NewFileNotExistsError(std::string path) {
  return make<FileNotExistsError>([&](auto& r) { r.path = std::move(path); });
}
Error NewNVDriverError(std::vector<std::string> args, std::string output) {
  return make<NVDriverError>([&](auto& r) {
    r.args = std::move(args);
    r.output = std::move(output);
  });
}
Error NewFileCorruptionError(std::vector<std::string> args) {
  return make<FileCorruptionError>([&](auto& r) { r.args = std::move(args); });
}
// The record has no fields, so there is nothing to fill in.
Error NewNoSpaceError() { return make<NoSpaceError>([](auto&) {}); }
Error NewOutOfMemoryError() { return make<OutOfMemoryError>([](auto&) {}); }
Error NewInputNotFoundError() { return make<InputNotFoundError>([](auto&) {}); }
Error NewAudioStreamError(std::vector<std::string> invalidPaths) {
  return make<AudioStreamError>([&](auto& r) { r.invalidPaths = std::move(invalidPaths); });
}
Error NewDuplicateError(std::vector<std::string> duplicatePaths) {
  return make<DuplicateError>([&](auto& r) { r.duplicatePaths = std::move(duplicatePaths); });
}
Error NewDurationError(std::vector<std::string> tooLongPaths, std::vector<std::string> tooShortPaths, long long min,
                       long long max) {
  // The limits are stored as given; neither their order nor the paths are checked here.
  return make<DurationError>([&](auto& r) {
    r.tooLongPaths = std::move(tooLongPaths);
    r.tooShortPaths = std::move(tooShortPaths);
    r.min = min;
    r.max = max;
  });
}
Error NewExtensionError(std::vector<std::string> invalidPaths) {
  return make<ExtensionError>([&](auto& r) { r.invalidPaths = std::move(invalidPaths); });
}
// `supportedType` is the type that is accepted, while `invalidPaths` are files of the other one.
Error NewMediaTypeError(std::vector<std::string> invalidPaths, std::string supportedType) {
  return make<MediaTypeError>([&](auto& r) {
    r.invalidPaths = std::move(invalidPaths);
    r.supportedType = std::move(supportedType);
  });
}
Error NewSameDimensionError(std::vector<DimensionGroup> groups) {
  return make<SameDimensionError>([&](auto& r) { r.dimensionGroups = std::move(groups); });
}

}  // namespace vellmark::common
