#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tamri {

// LogLine writes one line "YYYY/MM/DD HH:MM:SS <message>" (local time) to standard error.
// CR and LF inside the message are replaced by spaces so outside text cannot forge lines.
void LogLine(std::string_view message);

// Logf formats with fmt and logs one line; the message starts with its bracketed tag,
// e.g. Logf("[recall] cache hit for {}", ns).
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A test hook: when set, log lines go to this sink instead of standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSinkForTest(LogSink sink);

}  // namespace tamri
