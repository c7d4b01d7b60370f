// Bytes from a Redis peer through the RESP reply reader. The first input byte sets how many bytes
// each read of the socket returns (1 to 256), so replies split at every point; the rest is the
// byte stream. Replies are read until the stream ends or breaks; every reply must be made of no
// more values than there were bytes to read.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "redis/redis_client.h"

namespace {

using tamri::redis::RespValue;

size_t CountValues(const RespValue& v) {
  size_t n = 1;
  for (const auto& e : v.array) n += CountValues(e);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t total = rest.size();
  tamri::redis::RespReader reader([&](char* buf, size_t max) -> tamri::Result<size_t> {
    size_t n = std::min({chunk, max, rest.size()});
    std::memcpy(buf, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  });
  for (;;) {
    auto reply = reader.Read();
    if (!reply.ok()) break;
    FUZZ_CHECK(CountValues(*reply) <= total);
  }
  return 0;
}
