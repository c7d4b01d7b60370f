/*
 * Writes JSON values into a string and reads typed fields out of a parsed request object. On the
 * way out, one recursive walk serves both object flavours and appends everything to a single
 * caller-owned string, passing text and reals to the Append functions. On the way in, nesting is
 * measured before the parser runs, and the resulting object is then read through JsonDecoder. The
 * decoder holds a reference to that object and keeps its first error, so calls can be chained and
 * the status checked once at the end.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace tamri {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedCodeUnit(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

// Recurses once per nesting level, so stack use follows the depth of the value. Object members
// come out in the iteration order of J, which is what makes the two flavours differ.
template <typename J>
void Encode(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendJSONNumber(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Encode(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        Encode(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void AppendJSONFloats(std::string& out, std::span<const float> values) {
  // About 12 bytes per value with its comma, plus the two brackets: 1000 values reserve 12002. It
  // is only an estimate, and longer text still grows the string.
  out.reserve(out.size() + values.size() * 12 + 2);
  out.push_back('[');
  char buf[32];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!std::isfinite(values[i])) {
      out += "null";
      continue;
    }
    if (values[i] == 0 && std::signbit(values[i])) {
      out += "-0.0";  // "-0" would read as the integer 0
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
    // Read as a double and narrowed, the shortest float text gives back another float for a
    // very few values (±7.038531e-26 of the whole float range): those go as their double.
    double d;
    std::from_chars(buf, r.ptr, d);
    if (static_cast<float>(d) == values[i]) {
      out.append(buf, r.ptr);
    } else {
      // Widening a float to double is exact, so the longer double text narrows back to the same
      // float.
      AppendJSONNumber(out, values[i]);
    }
  }
  out.push_back(']');
}

void AppendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero is settled first because it is below 1e-6 and would otherwise come out in exponent form.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    // Shorten "e-07" to "e-7" (the two-digit minimum of the exponent dropped).
    const size_t e = s.find('e');
    // 1.5e-7 is first written "1.5e-07": e is 3 and s[5] is '0', so "1.5e-" and "7" are joined.
    // "1e+21" has no leading zero in its exponent and is copied whole.
    if (e != std::string_view::npos && e + 2 < s.size() && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
    } else {
      out.append(s);
    }
    return;
  }
  // The shortest fixed form has no fraction for integral values, so 5.0 gives "5".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string FormatJSONNumber(double v) {
  std::string out;
  AppendJSONNumber(out, v);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that stand for themselves are copied a run at a time.
    size_t run = i;
    // This stop list must cover every byte the code below treats specially; one left out would be
    // copied raw into the output.
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendEscapedCodeUnit(out, c); break;
        default:
          if (c < 0x20) {
            AppendEscapedCodeUnit(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {  // invalid byte
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendEscapedCodeUnit(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string EncodeJSON(const Json& v) {
  std::string out;
  Encode(out, v);
  return out;
}

std::string EncodeJSON(const OJson& v) {
  std::string out;
  Encode(out, v);
  return out;
}

namespace {

// The deepest nesting of arrays and objects accepted from outside (the body object is level 1).
// Deeper text is refused before it is parsed, so every later walk of a decoded value (copies,
// comparisons, encoding) stays shallow.
constexpr int kMaxJSONDepth = 64;

// True when no array or object in `text` nests deeper than `max_depth`. One pass over the bytes,
// strings skipped, so a hostile body is measured before the parser builds anything from it. On
// text that is not JSON the count may be off; the parser refuses such text anyway.
bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string and
        // brackets after it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open level passes and the 65th ends the scan.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> ParseJSONObject(std::string_view body) {
  if (!NestingWithin(body, kMaxJSONDepth)) {
    return Status::Error("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
  }
  // With exceptions off, malformed text comes back as a discarded value, which has to be tested
  // before anything else is asked of v.
  Json v = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Status::Error("unexpected end of JSON input");
    }
    return Status::Error("invalid JSON");
  }
  // A valid document of another kind is refused here: the body [1] gives "json: cannot unmarshal
  // array into object".
  if (!v.is_object()) {
    return Status::Error("json: cannot unmarshal " + JSONTypeName(v) + " into object");
  }
  return v;
}

std::string JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Signed, unsigned and floating values are separate types in the library but share one name in
    // error texts.
    default: return "number";
  }
}

// The pointer leads into the decoded object, which must outlive the decoder. Treating null as
// absent here gives every Get the same rule.
const Json* JsonDecoder::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool JsonDecoder::Has(std::string_view key) const { return Find(key) != nullptr; }

void JsonDecoder::Fail(std::string_view key, std::string_view want, const Json& got) {
  if (!status_.ok()) return;
  std::string got_name = JSONTypeName(got);
  // A real is shown with its value, since "number" alone would not explain why an integer field
  // refused it: 2.5 for limit reads "cannot unmarshal number 2.5 into field "limit" of type int".
  if (got.is_number_float()) got_name = "number " + FormatJSONNumber(got.get<double>());
  status_ = Status::Error("json: cannot unmarshal " + got_name + " into field \"" +
                          std::string(key) + "\" of type " + std::string(want));
}

// A wrong type leaves out untouched and records the error. Later calls in the chain still run and
// may fill their own fields, so check ok() before using any of them.
JsonDecoder& JsonDecoder::Get(std::string_view key, std::string& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string()) out = v->get<std::string>(); else Fail(key, "string", *v);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, int64_t& out) {
  if (const Json* v = Find(key)) {
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
               std::fabs(v->get<double>()) < 9.2e18) {
      out = static_cast<int64_t>(v->get<double>());  // 5.0 or 1e3 is an integer
    } else {
      Fail(key, "int", *v);
    }
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, int& out) {
  // Starts from the current value, so an absent key passes the range check and writes back what
  // was there. After an earlier failure in the chain, out is not written.
  int64_t wide = out;
  Get(key, wide);
  if (status_.ok()) {
    if (wide < INT32_MIN || wide > INT32_MAX) {
      // The lookup finds the key, because wide can leave the int range only if a value was read
      // from the object.
      Fail(key, "int", obj_.at(std::string(key)));
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, double& out) {
  if (const Json* v = Find(key)) {
    if (v->is_number()) out = v->get<double>(); else Fail(key, "float64", *v);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, float& out) {
  double d = out;
  Get(key, d);
  out = static_cast<float>(d);
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, bool& out) {
  if (const Json* v = Find(key)) {
    if (v->is_boolean()) out = v->get<bool>(); else Fail(key, "bool", *v);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_array()) {
      Fail(key, "[]string", *v);
      return *this;
    }
    // Filled aside and moved at the end, so a bad element halfway leaves out as it was. A null
    // element becomes an empty string, which keeps the later positions aligned.
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        Fail(key, "string", e);
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, std::vector<float>& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_array()) {
      Fail(key, "[]float32", *v);
      return *this;
    }
    std::vector<float> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      // Unlike in a string list, a null element is an error here.
      if (!e.is_number()) {
        Fail(key, "float32", e);
        return *this;
      }
      items.push_back(e.get<float>());
    }
    out = std::move(items);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, std::map<std::string, std::string>& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_object()) {
      Fail(key, "map[string]string", *v);
      return *this;
    }
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) {
        m[it.key()] = it->get<std::string>();
      } else if (!it->is_null()) {
        Fail(key, "string", *it);
        return *this;
      }
    }
    out = std::move(m);
  }
  return *this;
}

JsonDecoder& JsonDecoder::Get(std::string_view key, Json& out) {
  // Copies the value whatever its type, so this overload cannot fail.
  if (const Json* v = Find(key)) out = *v;
  return *this;
}

}  // namespace tamri
