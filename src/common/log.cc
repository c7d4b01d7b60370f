/*
 * Turns a message into one timestamped, escaped line and hands it to the sink if one is set,
 * otherwise to standard error. The line is built in a local string first, so the mutex is held
 * only for the write. The sink pointer is atomic and can be changed while other threads log.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/utf8.h"

namespace tamri {
namespace {
std::atomic<LogSink> g_sink{nullptr};
std::mutex g_write_mu;

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](const char* prefix, unsigned v) {
    out += prefix;
    out.push_back(kHex[(v >> 4) & 15]);
    out.push_back(kHex[v & 15]);
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x80) {
      hex("\\x", c), ++i;
    } else {
      char32_t cp = 0;
      const size_t n = DecodeUTF8(text.substr(i), cp);
      if (n == 0) {
        // Consumes one byte, so valid text right after a bad byte is still decoded.
        hex("\\x", c), ++i;
      } else if (cp <= 0x9f) {
        hex("\\u00", static_cast<unsigned>(cp)), i += n;
      } else {
        out.append(text.substr(i, n)), i += n;
      }
    }
  }
}

}  // namespace

void SetLogSinkForTest(LogSink sink) { g_sink.store(sink); }

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix);
  line.reserve(line.size() + message.size() + 1);
  AppendEscaped(line, message);
  // The sink gets the line without a newline and outside the mutex, so it must do its own locking
  // if several threads log.
  if (LogSink sink = g_sink.load()) {
    sink(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tamri
