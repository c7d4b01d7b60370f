#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tamri {
namespace {
std::atomic<LogSink> g_sink{nullptr};
std::mutex g_write_mu;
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
  for (char c : message) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  if (LogSink sink = g_sink.load()) {
    sink(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tamri
