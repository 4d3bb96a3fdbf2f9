// The per-run key that the pages' bridge sends with every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace framework {

// Z85 (ZeroMQ RFC 32): every 4 bytes, read big-endian, become 5 characters.
// The size must be a multiple of 4; throws std::invalid_argument otherwise.
std::string z85_encode(std::string_view bytes);

// 16 bytes from the system's entropy source as 20 Z85 characters.
// Throws std::system_error when the entropy source fails.
std::string draw_invoke_key();

}  // namespace framework
