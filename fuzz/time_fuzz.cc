// Caller text through the RFC 3339 parser (directly and as a JSON time field) and the duration
// text. A parsed time must come back unchanged through each of its text forms; any 8 bytes make a
// duration whose text must read as one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json_time.h"
#include "common/time.h"
#include "common/utf8.h"
#include "fuzz/check.h"

using tamri::TimePoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto t = tamri::ParseRFC3339(text)) {
    FUZZ_CHECK(tamri::ParseRFC3339(tamri::FormatRFC3339Nano(*t)) == *t);
    // The whole-second forms drop the fraction.
    const TimePoint whole =
        tamri::IsZeroTime(*t) ? *t : std::chrono::floor<std::chrono::seconds>(*t);
    FUZZ_CHECK(tamri::ParseRFC3339(tamri::FormatRFC3339(*t)) == whole);
    FUZZ_CHECK(tamri::ParseRFC3339(tamri::FormatRFC3339UTC(*t)) == whole);
    (void)tamri::FormatDate(*t);
  }

  if (tamri::ValidUTF8(text)) {
    TimePoint field = tamri::kZeroTime;
    tamri::Status s = tamri::GetTimeField(tamri::Json{{"at", std::string(text)}}, "at", field);
    FUZZ_CHECK(s.ok() == (text.empty() || tamri::ParseRFC3339(text).has_value()));
  }

  int64_t ns = 0;
  std::memcpy(&ns, data, std::min(size, sizeof ns));
  const std::string d = tamri::FormatDuration(std::chrono::nanoseconds(ns));
  FUZZ_CHECK(d.ends_with("s"));
  FUZZ_CHECK((ns < 0) == d.starts_with("-"));
  return 0;
}
