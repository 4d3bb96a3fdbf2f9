/*
 * Reads minisign public keys and signatures and verifies data or a file against them with
 * libsodium. The parsers check the layout and copy the raw bytes into PublicKey and Signature; no
 * cryptography happens there. Verification first starts the library and compares key ids, then
 * checks the signature over the content, or over its hash, and last the second signature that
 * covers the trusted comment. The verifying functions return nullopt for success and the reason
 * for a failure otherwise.
 */
#include "framework/plugins/minisign.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <sodium.h>

namespace framework::plugins::minisign {
namespace {

// The static makes the start-up run once, even with several threads. sodium_init returns 1 when
// the library is already running, hence the test for >= 0.
bool ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<uint8_t>> b64decode(std::string_view s) {
  // Base64 turns four characters into at most three bytes, so the input's length is always enough
  // room.
  std::vector<uint8_t> out(s.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // When given an end pointer, libsodium stops at a foreign character without failing; this test
  // refuses such trailing text.
  if (end != s.data() + s.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and an empty
// last line; empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto l = text.substr(i, j - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    i = j + 1;
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Includes the space, so that what follows is exactly the text the second signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// The text of a key or signature file: given as is, or as Base64 of it.
std::string file_text(std::string_view input) {
  auto t = trim(input);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return std::string(t);
  // Decoding alone proves nothing, as a bare key line is valid Base64 too. The decoded form is
  // used only if it starts with the comment line; otherwise the trimmed input is returned.
  if (auto decoded = b64decode(t)) {
    std::string s(decoded->begin(), decoded->end());
    if (trim(s).substr(0, kUntrusted.size()) == kUntrusted) return std::string(trim(s));
  }
  return std::string(t);
}

// Returns false so that callers can write `fail(...), std::nullopt` in one return.
bool fail(std::string* error, std::string msg) {
  if (error) *error = std::move(msg);
  return false;
}

}  // namespace

// Prints the bytes last to first, as the id is a little-endian number: 01 02 03 04 05 06 07 08
// gives "0807060504030201".
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  char buf[17];
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[7 - i]);
  return std::string(buf, 16);
}

// Accepts the two-line file or the key line alone.
std::optional<PublicKey> parse_public_key(std::string_view text, std::string* error) {
  std::string t = file_text(text);
  std::string_view key_line = t;
  if (key_line.substr(0, kUntrusted.size()) == kUntrusted) {
    auto ls = lines_of(t);
    if (ls.size() < 2) return fail(error, "invalid public key: no key line"), std::nullopt;
    key_line = trim(ls[1]);
  }
  auto raw = b64decode(trim(key_line));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
  // first, so the indexing and copies below stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(error, "invalid public key"), std::nullopt;
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::optional<Signature> parse_signature(std::string_view text, std::string* error) {
  std::string t = file_text(text);
  auto ls = lines_of(t);
  // Four lines are needed: comment, signature, trusted comment and its signature. Extra lines are
  // ignored.
  if (ls.size() < 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted)
    return fail(error, "invalid signature: not a minisign signature"), std::nullopt;
  auto raw = b64decode(trim(ls[1]));
  // 74 bytes are 2 + 8 + 64. "Ed" signs the content itself, "ED" its hash.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail(error, "invalid signature: unsupported or damaged signature line"), std::nullopt;
  Signature s;
  s.prehashed = (*raw)[1] == 'D';
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  if (ls[2].substr(0, kTrusted.size()) != kTrusted)
    return fail(error, "invalid signature: no trusted comment"), std::nullopt;
  // Not trimmed, unlike the Base64 lines: these bytes are signed, and losing a space would make
  // the verification fail.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = b64decode(trim(ls[3]));
  if (!global || global->size() != 64)
    return fail(error, "invalid signature: damaged trusted comment signature"), std::nullopt;
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

std::optional<std::string> verify_rest(const uint8_t* signed_data, size_t signed_len, const PublicKey& key,
                                       const Signature& sig) {
  if (crypto_sign_verify_detached(sig.signature.data(), signed_data, signed_len, key.key.data()) != 0)
    return std::string("signature verification failed");
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::string("trusted comment signature verification failed");
  return std::nullopt;
}

// Must run before any other libsodium call here. Comparing ids proves nothing about the data; it
// gives a clearer message when the wrong key is used.
std::optional<std::string> check_key(const PublicKey& key, const Signature& sig) {
  if (!ensure_sodium()) return std::string("signature verification unavailable: libsodium did not start");
  if (key.key_id != sig.key_id)
    return "signature key id " + key_id_text(sig.key_id) + " does not match the public key " +
           key_id_text(key.key_id);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verify(std::string_view data, const PublicKey& key, const Signature& sig) {
  if (auto e = check_key(key, sig)) return e;
  if (sig.prehashed) {
    // The signer's hash is the longest BLAKE2b output, 64 bytes; another length would give another
    // hash, so `verify_file` uses the same constant.
    uint8_t h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    return verify_rest(h, sizeof h, key, sig);
  }
  return verify_rest(reinterpret_cast<const uint8_t*>(data.data()), data.size(), key, sig);
}

// Gives the same result as `verify` on the file's bytes. A prehashed signature needs only one 64
// KiB buffer, while the other kind gathers the whole file in memory, as the check takes the
// message in one piece.
std::optional<std::string> verify_file(const std::string& path, const PublicKey& key, const Signature& sig) {
  if (auto e = check_key(key, sig)) return e;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path;
  std::string data;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal may interrupt a read before any data arrives, so it is tried again; other errors
    // end the check.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "cannot read " + path;
    }
    if (n == 0) break;
    if (sig.prehashed)
      crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    else
      data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!sig.prehashed) return verify_rest(reinterpret_cast<const uint8_t*>(data.data()), data.size(), key, sig);
  uint8_t h[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, h, sizeof h);
  return verify_rest(h, sizeof h, key, sig);
}

}  // namespace framework::plugins::minisign
