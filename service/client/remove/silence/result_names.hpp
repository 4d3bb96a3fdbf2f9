// Names of the files the silence deliveries leave in a folder that other
// sources' results share (flat clip files, cut media).
//
// Files made from different source files never take one name, whatever the
// sources' folders, letter case or endings (two cameras' cards that both hold
// 00000.MTS, a.mts beside a.MTS, a.aac beside a.m4a), whether their jobs run
// at once or one after another; a source delivered again takes the names it
// took before and replaces its own files.
//
// Each source first asks for its plain names ("<name>_<n><ext>",
// "mrv_<name><ext>"). Where one of them is held by another source, it asks for
// the names of its own variant instead: the name followed by "-" and a tag of
// eight hex digits drawn from the source's path ("00000-3f0c9a1b_1.mts"), then
// that followed by "-2", "-3", ... should even that be held. Names are compared
// without regard to letter case, as the case-blind file systems of many users'
// drives compare them.
//
// Who holds a name: the service keeps the claims of this run (a claim is made
// under one lock before the file is moved there, so two jobs at once never get
// the same name), and marks every file it delivers with the SHA-256 of its
// source's path (the extended attribute "user.vellmark.source", where the file
// system keeps one; the path itself is never written onto the file), so a
// later run still tells its own files from another source's. A file that no
// claim and no mark tie to a source is replaced, as before.
#pragma once

#include <string>
#include <string_view>

#include "service/common/media.hpp"

namespace vellmark::silence {

// The attribute that names the source of a delivered file.
inline constexpr const char* kSourceAttribute = "user.vellmark.source";

// The source file a record's results come from: its path as imported, or for
// a sound repaired at its import (an ADTS file cut from a copy in the run's
// folder) the path of the user's file noted beside that copy.
std::string SourceIdentity(const common::Media& m);

// Notes beside the repaired copy of a record the user's file it was made from
// (`userPath`), for SourceIdentity.
common::Status NoteRepairedSource(const common::Media& repaired, const std::string& userPath);

// Eight lower-case hex digits of the SHA-256 of `identity`.
std::string SourceTag(std::string_view identity);

// The name of variant `variant` of a source named `name` with tag `tag`: the
// name itself for 0, "<name>-<tag>" for 1, "<name>-<tag>-<variant>" after.
std::string VariantName(const std::string& name, const std::string& tag, int variant);

// The most variants a source tries before a delivery gives up.
inline constexpr int kMaxVariants = 64;

// Whether `name` in `folder` is held by a source other than `identity`: a claim
// of this run, or else a file of that name (letter case aside) marked with
// another source.
bool HeldByAnother(const std::string& folder, const std::string& name, const std::string& identity);

// Claims `name` in `folder` for `identity` unless another source holds it
// (HeldByAnother, checked and claimed under one lock). True when the name is
// the source's to write.
bool ClaimName(const std::string& folder, const std::string& name, const std::string& identity);

// Marks a delivered file with its source (nothing where the file system keeps
// no extended attributes).
void MarkDelivered(const std::string& path, const std::string& identity);

// Forgets this run's claims (tests: a service started anew).
void ForgetClaims();

}  // namespace vellmark::silence
