#include "service/client/remove/silence/result_names.hpp"

#include <dirent.h>
#include <sys/xattr.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "service/client/env/run_env.hpp"
#include "service/client/fs/fs.hpp"

namespace vellmark::silence {

namespace {

std::mutex g_mu;
// This run's claims: folder key + "/" + folded name -> the source that claimed it.
std::map<std::string, std::string> g_claims;

std::string fold(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// One folder has one key however it is written ("/out/x", "/out/./x/", a link to it).
std::string folderKey(const std::string& folder) {
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string key(real);
    std::free(real);
    return key;
  }
  return fs::Clean(folder);
}

// The hex SHA-256 of a source's identity: what a delivered file is marked
// with, so the mark ties it to its source without writing the source's path
// onto a file the user may hand on.
std::string sourceDigest(std::string_view identity) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4) {
    // Never expected; the path's length still tells most sources apart.
    return std::to_string(identity.size()) + "00000000";
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The source a delivered file is marked with ("" when none or unreadable).
std::string markOf(const std::string& path) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), kSourceAttribute, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

bool heldLocked(const std::string& folder, const std::string& name, const std::string& identity) {
  const std::string folded = fold(name);
  const auto claim = g_claims.find(folderKey(folder) + "/" + folded);
  if (claim != g_claims.end()) return claim->second != identity;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    if (fold(e->d_name) != folded) continue;
    const std::string mark = markOf(fs::Join(folder, e->d_name));
    if (!mark.empty() && mark != sourceDigest(identity)) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

}  // namespace

namespace {

// The note of a repaired copy: a hidden file in the copy's own folder of the run's folder.
std::string repairNote(const common::Media& m) { return fs::Join(m.original.dir, ".source"); }

bool inRunFolder(const common::Media& m) {
  auto run = env::TempDirPath();
  return run.ok() && !m.original.dir.empty() && fs::Dir(m.original.dir) == fs::Clean(run.value());
}

}  // namespace

std::string SourceIdentity(const common::Media& m) {
  if (inRunFolder(m)) {
    std::ifstream in(repairNote(m), std::ios::binary);
    std::string noted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!noted.empty()) return noted;
  }
  return m.original.absPath;
}

common::Status NoteRepairedSource(const common::Media& repaired, const std::string& userPath) {
  const std::string note = repairNote(repaired);
  std::ofstream out(note, std::ios::binary | std::ios::trunc);
  out << userPath;
  out.close();
  if (!out) return common::Error::msg("error noting the source of " + repaired.original.absPath + ": write " + note);
  return std::nullopt;
}

std::string SourceTag(std::string_view identity) { return sourceDigest(identity).substr(0, 8); }

std::string VariantName(const std::string& name, const std::string& tag, int variant) {
  if (variant <= 0) return name;
  if (variant == 1) return name + "-" + tag;
  return name + "-" + tag + "-" + std::to_string(variant);
}

bool HeldByAnother(const std::string& folder, const std::string& name, const std::string& identity) {
  std::lock_guard lock(g_mu);
  return heldLocked(folder, name, identity);
}

bool ClaimName(const std::string& folder, const std::string& name, const std::string& identity) {
  std::lock_guard lock(g_mu);
  if (heldLocked(folder, name, identity)) return false;
  g_claims[folderKey(folder) + "/" + fold(name)] = identity;
  return true;
}

void MarkDelivered(const std::string& path, const std::string& identity) {
  // A file system without extended attributes keeps only this run's claims.
  const std::string mark = sourceDigest(identity);
  (void)::setxattr(path.c_str(), kSourceAttribute, mark.data(), mark.size(), 0);
}

void ForgetClaims() {
  std::lock_guard lock(g_mu);
  g_claims.clear();
}

}  // namespace vellmark::silence
