/*
 * Reads flat JSON objects, and arrays of them, in one pass with a cursor over the text. The reader
 * returns false at the first thing it cannot take, and the entry points turn that into nullopt and
 * drop what was read so far. A lone number keeps its text after a range check and is converted
 * again when asked for, while the elements of a number array are converted at once. FlatToJson
 * builds a tree from the flat form, and DecodeJSONObject tries this path before it falls back to
 * ParseJSONObject.
 */
#include "common/flat_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/utf8.h"

namespace tamri {

namespace {

// A number's text as the general parser's integer: without a sign and within 64 bits unsigned,
// with a sign and within 64 bits signed; nullopt for any other number (the parser's double).
std::optional<Json> IntegerJson(std::string_view t) {
  // A fraction or exponent makes a double even of a whole value, so 3.0 and 1e3 are not integers
  // here.
  if (t.empty() || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '-') {
    int64_t n;
    // On overflow the number falls through to nullopt: -9223372036854775809 is one too low and
    // becomes a double.
    if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) return Json(n);
  } else {
    uint64_t u;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Json(u);
  }
  return std::nullopt;
}

// A number's text as the general parser gives it: its integer, else the nearest double (past
// the double range: ±inf, which the callers refuse).
Json NumberJson(std::string_view t) {
  if (auto n = IntegerJson(t)) return std::move(*n);
  double d;
  if (auto r = std::from_chars(t.data(), t.data() + t.size(), d); r.ec != std::errc()) {
    // from_chars leaves d unwritten on a range error, and strtod needs a terminated string, hence
    // the copy. 1e400 gives inf, 1e-400 gives 0.
    d = std::strtod(std::string(t).c_str(), nullptr);  // out of range: strtod's 0 or ±inf
  }
  return d;
}

bool Finite(const Json& n) { return !n.is_number_float() || std::isfinite(n.get<double>()); }

// Keeps a view, not a copy, so the text must outlive the reader. A parsing method that fails may
// leave the cursor midway and its output half filled, so callers give up. Eat is different: on a
// mismatch it has skipped nothing but space, which lets callers probe with it.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

  bool Object(FlatObject& out) {
    if (!Eat('{')) return false;
    // The empty object leaves here, so the loop can demand a key after each comma; {"a":1,} fails
    // because String finds no quote.
    if (Eat('}')) return true;
    do {
      std::string key;
      SkipSpace();
      if (!String(key) || !Eat(':')) return false;
      FlatValue v;
      if (!Scalar(v)) return false;
      out.emplace_back(std::move(key), std::move(v));
    } while (Eat(','));
    return Eat('}');
  }

 private:
  bool Literal(std::string_view word) {
    // The cursor never passes the end, so substr does not throw; near the end it gives a shorter
    // piece, which fails the comparison.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Scalar(FlatValue& v) {
    SkipSpace();
    if (i_ == s_.size()) return false;
    switch (s_[i_]) {
      case '"':
        v.kind = FlatValue::Kind::kString;
        return String(v.text);
      case 't':
        v.kind = FlatValue::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = FlatValue::Kind::kBool;
        return Literal("false");
      case 'n':
        // The kind is already kNull by default.
        return Literal("null");
      case '[':
        ++i_;
        v.kind = FlatValue::Kind::kNumbers;
        if (Eat(']')) return true;
        do {
          SkipSpace();
          std::string_view t;
          if (!NumberText(t)) return false;
          // The check is made on the stored element, so one infinite value refuses the whole text.
          if (!Finite(v.numbers.emplace_back(NumberJson(t)))) return false;
        } while (Eat(','));
        return Eat(']');
      // Any other first byte comes here, and NumberText refuses what does not start a number.
      default: {
        v.kind = FlatValue::Kind::kNumber;
        std::string_view t;
        if (!NumberText(t)) return false;
        v.text.assign(t);
        // A number past the double range is refused, as the general parser does.
        return Finite(NumberJson(t));
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool NumberText(std::string_view& out) {
    const size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++i_;
      return true;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // No digit may follow a leading zero: in 01 the number ends after 0, and the 1 left over fails
    // the caller's next Eat.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    // At least one digit must follow the point, so "1." is refused; the exponent below has the
    // same rule.
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    // A view into the source text, which is why Scalar copies it into the value.
    out = s_.substr(start, i_ - start);
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Unit(unsigned& u) {
    if (i_ + 4 > s_.size()) return false;
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      // For 00e9 this goes 0, 0, 14, 233.
      u = u * 16 + static_cast<unsigned>(h);
    }
    i_ += 4;
    return true;
  }

  // A quoted string at the cursor; runs of plain bytes are copied at once.
  bool String(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    for (;;) {
      size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        // Stops at each byte that needs a decision: the closing quote, an escape, a control
        // character, or the start of a multi-byte character.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t cp;
        // Decoding checks the bytes and gives their length; the original bytes are copied, and cp
        // is not used.
        const size_t n = DecodeUTF8(s_.substr(i_), cp);
        if (n == 0) return false;
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      // A backslash escape.
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      // The two strings pair up by index: n is at 5 in the first, and the line feed is at 5 in the
      // second.
      static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      if (const size_t k = kEscaped.find(e); k != std::string_view::npos) {
        out.push_back(kMeant[k]);
        continue;
      }
      if (e != 'u') return false;
      unsigned u;
      if (!Unit(u)) return false;
      char32_t cp = u;
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned lo;
        if (!Literal("\\u") || !Unit(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return false;
      }
      AppendUTF8(out, cp);
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool FlatValue::is_integer() const {
  return kind == Kind::kNumber && text.find_first_of(".eE") == std::string::npos;
}

double FlatValue::real() const {
  if (kind != Kind::kNumber) return 0;
  // strtod reads what the general parser reads, including values past the double range (±inf).
  return std::strtod(text.c_str(), nullptr);
}

int64_t FlatValue::integer() const {
  if (kind != Kind::kNumber) return 0;
  int64_t n = 0;
  // The text is read as an integer first, since a double would lose digits above 2^53. A value too
  // large for 64 bits signed goes on to the clamp.
  if (is_integer()) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return n;
  }
  const double d = real();
  if (std::isnan(d)) return 0;
  // The limit is 2^63, one above the largest int64_t. Casting a double outside the range is
  // undefined, so both ends are clamped first: 1e30 gives the maximum, -7.9 is cast to -7.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

const FlatValue* FindFlat(const FlatObject& obj, std::string_view key) {
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    // The pointer leads into obj and holds until obj is changed or destroyed.
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::optional<FlatObject> ParseFlatObject(std::string_view text) {
  Reader r(text);
  FlatObject out;
  // Text left after the closing brace, as in {"a":1} x, refuses the whole input.
  if (!r.Object(out) || !r.AtEnd()) return std::nullopt;
  return out;
}

std::optional<std::vector<FlatObject>> ParseFlatArray(std::string_view text) {
  Reader r(text);
  std::vector<FlatObject> out;
  if (!r.Eat('[')) return std::nullopt;
  if (!r.Eat(']')) {
    do {
      if (!r.Object(out.emplace_back())) return std::nullopt;
    } while (r.Eat(','));
    if (!r.Eat(']')) return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;
  return out;
}

Json FlatToJson(FlatObject obj) {
  Json out = Json::object();
  for (auto& [key, v] : obj) {
    // A repeated key finds the same slot again, so its last value overwrites the earlier ones.
    Json& slot = out[std::move(key)];
    switch (v.kind) {
      case FlatValue::Kind::kString:
        slot = std::move(v.text);
        break;
      case FlatValue::Kind::kBool:
        slot = v.boolean;
        break;
      case FlatValue::Kind::kNull:
        slot = nullptr;
        break;
      case FlatValue::Kind::kNumbers:
        slot = Json::array();
        // The slot is made an array first because get_ref throws on another type; the elements are
        // then moved in without a copy.
        slot.get_ref<Json::array_t&>() = std::move(v.numbers);
        break;
      case FlatValue::Kind::kNumber:
        slot = NumberJson(v.text);
        break;
    }
  }
  return out;
}

Result<Json> DecodeJSONObject(std::string_view text) {
  if (auto flat = ParseFlatObject(text)) return FlatToJson(std::move(*flat));
  return ParseJSONObject(text);
}

}  // namespace tamri
