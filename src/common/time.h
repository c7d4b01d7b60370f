#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace tamri {

// The zero time ("never set"), written as 0001-01-01T00:00:00Z. Real times are representable
// from 1678 to 2262 (int64 nanoseconds since the Unix epoch).
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// RFC 3339 with nanoseconds, trailing zeros and an all-zero fraction dropped, in local time with
// its offset ("Z" when the local offset is zero). The JSON form of every time field.
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 with whole seconds, local time with offset ("Z" for UTC). The stored text form.
std::string FormatRFC3339(TimePoint t);
// Same forms in UTC ("Z").
std::string FormatRFC3339UTC(TimePoint t);
// Parses both forms (any fraction, "Z" or "+hh:mm"); "0001-01-01T00:00:00Z" gives kZeroTime.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// Local calendar date "YYYY-MM-DD".
std::string FormatDate(TimePoint t);
// Local time in a strftime pattern.
std::string FormatLocal(TimePoint t, const char* pattern);

int64_t UnixSeconds(TimePoint t);
int64_t UnixMillis(TimePoint t);
int64_t UnixNanos(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);
TimePoint FromUnixNanos(int64_t ns);

// Duration text as operators read it: "1h0m0s", "5m0s", "1.5s", "850ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// JSON time value: RFC 3339 nano text.
inline Json TimeJSON(TimePoint t) { return FormatRFC3339Nano(t); }

}  // namespace tamri
