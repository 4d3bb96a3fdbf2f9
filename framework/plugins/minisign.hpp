// Verification of minisign signatures (Ed25519, through libsodium).
//
// Both signature forms are accepted: the legacy one ("Ed", the signature is
// over the file itself) and the prehashed one ("ED", over the file's
// BLAKE2b-512 hash). The key id of the signature must be the key's, and the
// trusted comment must carry a valid signature of its own (over the signature
// followed by the comment text).
//
// Keys and signatures are accepted as the text of their files, or as standard
// Base64 of that text (the form in which settings and update answers carry them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework::plugins::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A public key: the key line alone, the key file's text, or Base64 of that text.
std::optional<PublicKey> parse_public_key(std::string_view text, std::string* error);
// A signature file's text, or Base64 of that text.
std::optional<Signature> parse_signature(std::string_view text, std::string* error);

// nullopt when the signature is valid for the data; otherwise why not.
std::optional<std::string> verify(std::string_view data, const PublicKey& key, const Signature& sig);
// The same for a file, read in pieces for the prehashed form.
std::optional<std::string> verify_file(const std::string& path, const PublicKey& key, const Signature& sig);

// Key id as minisign prints it (16 upper-case hex digits, little-endian order).
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace framework::plugins::minisign
