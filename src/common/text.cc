/*
 * Turns JSON values and floating-point numbers into message text, with helpers for quoting,
 * splitting, joining, replacing and trimming strings. Nested lists and maps are written by
 * recursion, the text of each element being wrapped by its container. Quoting decodes its input
 * into code points, while the other string helpers work on plain bytes. The functions share no
 * state, so calls need no order.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace tamri {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(v);
  // The decimal exponent picks the form: 0.00015 floors to -4 and stays fixed, while 0.00005
  // floors to -5 and is written 5e-05. Zero has to return earlier, since log10(0) is minus
  // infinity.
  int exp10 = static_cast<int>(std::floor(std::log10(a)));
  if (exp10 < -4 || exp10 >= 21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, r.ptr);  // e.g. 1e+21, 1.5e-05
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Strings get no quotes at any depth, so a list holding "a b" and a list holding "a" and "b" both
// read [a b].
std::string FormatValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return FormatFloat(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // Json keeps keys sorted
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + FormatValue(it.value());
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : ToCodePoints(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else {
          AppendUTF8(out, c);
        }
    }
  }
  return out + "\"";
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The length test comes first because the subtraction would wrap round to a huge value for a
  // shorter `s`.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at `start` forever without moving it, so the text is returned
  // whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Neighbouring separators give empty fields: "a,,b" split on "," gives "a", "" and "b".
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so replacing "a" with "aa" ends.
    pos += to.size();
  }
  return s;
}

std::string_view TrimASCII(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace tamri
