#pragma once

#include <string>
#include <string_view>

namespace tamri {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// MD5 in lower-case hexadecimal (content fingerprints, not security).
std::string Md5Hex(std::string_view data);
// `bytes` bytes from the operating system's secure random source, as lower-case hexadecimal.
std::string RandomHex(size_t bytes);
// Compares in time that depends only on the lengths, not on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A uniformly distributed real in [0, 1) from a per-thread generator (not for secrets).
double RandomUnit();

}  // namespace tamri
