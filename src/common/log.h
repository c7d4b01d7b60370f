#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tamri {

// LogLine writes one line "YYYY/MM/DD HH:MM:SS <message>" (local time) to standard error.
// Every control character of the message is written as an escape, so text from outside can
// neither forge lines nor send terminal sequences: \n, \r and \t as such, the other C0 controls
// and DEL as \xHH, the C1 controls (U+0080 to U+009F) as \u00HH, and each byte that is not part
// of valid UTF-8 as \xHH. Everything else passes byte for byte.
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
