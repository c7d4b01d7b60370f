/*
 * Converts time points to and from RFC 3339 text, calendar text and Unix counts, and writes
 * durations as text. Formatting breaks a time point into calendar fields, an offset and a
 * nanosecond part, then assembles the string; parsing checks the fields by position and turns them
 * back into an instant. Counts in coarser units round down, also before 1970. One reserved value
 * stands for the zero time, and the RFC 3339 functions handle it apart in both directions.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <limits>

namespace tamri {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

Broken Break(TimePoint t, bool utc) {
  Broken b;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns. The fraction is then in 0..999999999, as the nine-digit
  // format needs.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  b.nanos = frac;
  return b;
}

std::string Format(TimePoint t, bool nano, bool utc) {
  // The zero time is the smallest TimePoint, so without this test it would print as a date in
  // 1677.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  Broken b = Break(t, utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900,
                                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
                                b.tm.tm_sec);
  if (nano && b.nanos != 0) {
    // Padding to nine digits comes before the zeros are cut: 50000000 ns becomes "050000000" and
    // then "05", giving ".05".
    std::string frac = fmt::format("{:09d}", b.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (b.offset == 0) {
    out += "Z";
  } else {
    long off = b.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, or the minutes would carry a minus of their own:
    // -12600 s is written "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Reads exactly `n` digits at `pos`. A failure clears `ok` and nothing here sets it again, so a
// caller can read several fields and test the flag once.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return Format(t, true, false); }
std::string FormatRFC3339(TimePoint t) { return Format(t, false, false); }
std::string FormatRFC3339UTC(TimePoint t) { return Format(t, false, true); }

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  bool ok = true;
  int year = Digits(s, 0, 4, ok);
  // The size test stands before the indexing it protects. The shortest accepted text has 20
  // characters: 19 for date and time, and a "Z".
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int mon = Digits(s, 5, 2, ok), day = Digits(s, 8, 2, ok);
  int hour = Digits(s, 11, 2, ok), min = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
  // Second 60 is let through for leap seconds; the sum further down carries it into the next
  // minute.
  if (!ok || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
      // digits `scale` is 0, and further digits are read but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = Digits(s, pos + 1, 2, ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    int om = Digits(s, pos + 4, 2, ok);
    if (!ok) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Must come before the range check below, which would reject year 1.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && nanos == 0 &&
      offset == 0) {
    return kZeroTime;
  }
  using namespace std::chrono;
  auto ymd = year_month_day{std::chrono::year{year}, month{static_cast<unsigned>(mon)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as February 30, which the plain limit of 31 lets
  // pass.
  if (!ymd.ok()) return std::nullopt;
  // The instant must fit int64 nanoseconds (1677-09-21 to 2262-04-11) whatever its fields and
  // offset: a leap second or an offset may carry it past the year written.
  const int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + hour * 3600 +
                       min * 60 + sec - offset;
  // One second is held back so that adding `nanos` cannot overflow. It also keeps parsed instants
  // above the smallest TimePoint, so none is mistaken for kZeroTime.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return TimePoint(nanoseconds(secs * 1000000000 + nanos));
}

std::string FormatLocal(TimePoint t, const char* pattern) {
  Broken b = Break(t, false);
  char buf[128];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, pattern, &b.tm);
  return std::string(buf, n);
}

std::string FormatDate(TimePoint t) { return FormatLocal(t, "%Y-%m-%d"); }

int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
int64_t UnixSeconds(TimePoint t) {
  int64_t ns = UnixNanos(t);
  int64_t s = ns / 1000000000;
  // Rounds down rather than toward zero: -1 ns belongs to second -1, not 0.
  return (ns % 1000000000 < 0) ? s - 1 : s;
}
int64_t UnixMillis(TimePoint t) {
  int64_t ns = UnixNanos(t);
  int64_t ms = ns / 1000000;
  return (ns % 1000000 < 0) ? ms - 1 : ms;
}
TimePoint FromUnixSeconds(int64_t s) { return TimePoint(nanoseconds(s * 1000000000)); }
TimePoint FromUnixNanos(int64_t ns) { return TimePoint(nanoseconds(ns)); }

std::string FormatDuration(nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // it in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      std::string f = std::to_string(rem);
      // Restores the leading zeros that to_string drops: 1050000 ns in ms leaves 50000, padded to
      // "050000" and cut to "05", giving "1.05ms".
      f.insert(0, std::to_string(unit).size() - 1 - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t total_sec = u / 1000000000;
  uint64_t h = total_sec / 3600;
  uint64_t m = (total_sec % 3600) / 60;
  // Takes what is left after whole minutes, still in nanoseconds: 90.5 s leaves 30500000000, so
  // the text is "1m30.5s".
  std::string secs = frac(u % 60000000000ULL, 1000000000);
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += secs + "s";
  return out;
}

}  // namespace tamri
