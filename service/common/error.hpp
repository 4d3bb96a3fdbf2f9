// Failures of the media service are values, never exceptions across packages.
//
// An `Error` is either
//  - a typed record (one of the records below): the pages tell it apart by its `name`;
//  - a plain failure with a message, possibly wrapping another failure
//    ("error moving output file: " + cause), which keeps the cause reachable
//    through `find<T>()` the way a wrapped error stays inspectable;
//  - a bare value that is not a record at all (an operating-system error number
//    passed up unwrapped), which the error sender cannot write as JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/common/json.hpp"

namespace vellmark::common {

// A typed error record: `name` first, then its facts.
struct Record {
  virtual ~Record() = default;
  virtual const char* name() const = 0;
  virtual std::string message() const = 0;
  // Writes the whole payload object, `name` first.
  virtual void write_json(json::Writer& w) const = 0;
};

class Error {
 public:
  enum class Kind { Plain, Typed, Bare };

  // A plain failure with this message.
  static Error msg(std::string message);
  // A plain failure whose message is prefix + cause's message (+ suffix), keeping the cause.
  static Error wrap(std::string prefix, const Error& cause, std::string suffix = {});
  // A typed record.
  static Error typed(std::shared_ptr<const Record> record);
  // A value that is not a record (the error sender writes it as a bare text frame).
  static Error bare(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The record when this failure is itself a typed record (not wrapped).
  const Record* record() const { return kind_ == Kind::Typed ? record_.get() : nullptr; }
  // The first record of type T along the chain of causes, this failure included.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (auto* r = dynamic_cast<const T*>(e->record_.get())) return r;
    }
    return nullptr;
  }
  template <class T>
  bool is() const {
    return find<T>() != nullptr;
  }
  const Error* cause() const { return cause_.get(); }

 private:
  Kind kind_ = Kind::Plain;
  std::string message_;
  std::shared_ptr<const Record> record_;
  std::shared_ptr<const Error> cause_;
};

// Outcome of an operation that gives nothing back: nullopt is success.
using Status = std::optional<Error>;

// Outcome of an operation that gives a value back.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// "%v" of a list of texts: its items separated by blanks inside square brackets.
std::string format_list(const std::vector<std::string>& items);
// Paths joined with "\n" between them.
std::string join_lines(const std::vector<std::string>& items);

// ---- The typed records of the service ---------------------------------------------------

struct FFprobeError : Record {
  std::string message_text, path;
  const char* name() const override { return "FFprobeError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct FileNotExistsError : Record {
  std::string path;
  const char* name() const override { return "FileNotExistsError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct NVDriverError : Record {
  std::vector<std::string> args;
  std::string output;
  const char* name() const override { return "NVDriverError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct FileCorruptionError : Record {
  std::vector<std::string> args;
  const char* name() const override { return "FileCorruptionError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct NoSpaceError : Record {
  const char* name() const override { return "NoSpaceError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct OutOfMemoryError : Record {
  const char* name() const override { return "OutOfMemoryError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct InputNotFoundError : Record {
  const char* name() const override { return "InputNotFoundError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct AudioStreamError : Record {
  std::vector<std::string> invalidPaths;
  const char* name() const override { return "AudioStreamError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct DuplicateError : Record {
  std::vector<std::string> duplicatePaths;
  const char* name() const override { return "DuplicateError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct DurationError : Record {
  std::vector<std::string> tooLongPaths, tooShortPaths;
  long long min = 0, max = 0;
  const char* name() const override { return "DurationError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct ExtensionError : Record {
  std::vector<std::string> invalidPaths;
  const char* name() const override { return "ExtensionError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct MediaTypeError : Record {
  std::vector<std::string> invalidPaths;
  std::string supportedType;  // "audio" or "video"
  const char* name() const override { return "MediaTypeError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

struct DimensionGroup {
  long long width = 0, height = 0;
  std::vector<std::string> paths;
};

struct SameDimensionError : Record {
  std::vector<DimensionGroup> dimensionGroups;
  const char* name() const override { return "SameDimensionError"; }
  std::string message() const override;
  void write_json(json::Writer& w) const override;
};

Error NewFFprobeError(std::string message, std::string path);
Error NewFileNotExistsError(std::string path);
Error NewNVDriverError(std::vector<std::string> args, std::string output);
Error NewFileCorruptionError(std::vector<std::string> args);
Error NewNoSpaceError();
Error NewOutOfMemoryError();
Error NewInputNotFoundError();
Error NewAudioStreamError(std::vector<std::string> invalidPaths);
Error NewDuplicateError(std::vector<std::string> duplicatePaths);
Error NewDurationError(std::vector<std::string> tooLongPaths, std::vector<std::string> tooShortPaths, long long min,
                       long long max);
Error NewExtensionError(std::vector<std::string> invalidPaths);
Error NewMediaTypeError(std::vector<std::string> invalidPaths, std::string supportedType);
Error NewSameDimensionError(std::vector<DimensionGroup> groups);

}  // namespace vellmark::common
