// Small file-system services of the media service: the walk that turns picked
// files and folders into a flat list of files, fresh output folders, dated
// folder names and the advisory lock that keeps the service single.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/error.hpp"

namespace vellmark::fs {

// Every file below the given paths, in order. Each given path is walked depth
// first without following symbolic links; a folder's entries are visited in
// byte order of their names. Files (and symbolic links, whatever they point
// at) whose own name begins with "." are left out; folders are never listed
// but are always entered, hidden or not. The same file reached twice is listed
// twice. The first failure of the walk (a missing path, an unreadable folder)
// ends the call with that failure.
common::Result<std::vector<std::string>> GetFilePaths(const std::vector<std::string>& paths);

// Creates a folder named childOutputDirName inside outputDirPath (creating
// outputDirPath itself when missing) and returns its full path. A name that
// is taken gets "(n)" appended to the name tried last: X, X(1), X(1)(2), ...
// The folder is reserved by a creation that fails when it already exists, so
// two jobs asking for the same name at the same time get different folders.
common::Result<std::string> CreateChildOutputDir(const std::string& outputDirPath,
                                                 const std::string& childOutputDirName);

// Creates a folder and every missing parent, each with `mode` before the
// process's file-creation mask; a folder that exists (links followed) is fine,
// anything else there fails with "mkdir <path>: not a directory".
common::Status MkdirAll(const std::string& path, mode_t mode);

// Checks an output folder that must exist before a job does any work, so that
// a render never runs to the end only to fail on the move: "output folder
// does not exist: <path>", "output folder is not a folder: <path>", "output
// folder is not writable: access <path>: <reason>", or, when a file cannot be
// made there after all (an immutable folder, a file system that refuses
// writes, whoever asks), "output folder is not writable: create a file in
// <path>: <reason>".
common::Status CheckOutputDir(const std::string& path);

// prefix + "_" + month, day, hour and minute of the current local time:
// "旧版原创混剪_3月5日9时7分".
std::string GetChildOutputDirName(const std::string& prefix);
// The same for a given local time.
std::string GetChildOutputDirName(const std::string& prefix, const std::tm& local);

// Exclusive advisory lock on the whole file behind the open descriptor,
// without waiting: fails at once when another open file description holds it.
common::Status LockFile(int fd);
common::Status UnlockFile(int fd);

// Whether a file or folder name is hidden: not empty and beginning with ".".
bool isHidden(std::string_view name);
// Whether a path counts as present: everything but "nothing is there".
bool exists(const std::string& path);

// Lexical clean-up of a slash-separated path: no doubled or trailing
// separators, no "." elements, ".." resolved where possible; "" gives ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string Join(std::string_view a, std::string_view b);
// The last element of a path (trailing separators ignored); "/" for the root, "." for "".
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// The extension of the last path element, from its last "." ("" when it has none).
std::string Ext(std::string_view path);
// A name from a request made safe as one file name: "/", "\\" and NUL removed, and a name that
// is then "." or ".." as a whole becomes empty (so it can neither name a parent folder nor
// reach into a sub-folder). Dots inside a name are kept.
std::string SafeFileName(std::string_view name);

// A failure of a system call on a path, written as "op path: reason" with the
// reason in lower case ("open /x: permission denied").
common::Error PathError(std::string_view op, std::string_view path, int errnum);
// The system's reason for an error number, starting lower case.
std::string ErrnoText(int errnum);

}  // namespace vellmark::fs
