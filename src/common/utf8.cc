/*
 * Decodes, encodes, measures, cuts and classifies UTF-8 text. One decoder reads a single code
 * point and reports failure as length 0; the loops built on it then step one byte forward, or stop
 * when only validity is asked. Functions that rebuild text from code points turn each bad byte
 * into U+FFFD, while those that return a slice of the input keep its bytes as they are. Case
 * mapping and most non-ASCII classes come from utf8proc, the East Asian script tests from fixed
 * ranges.
 */
#include "common/utf8.h"

#include <utf8proc.h>

namespace tamri {

size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail the mask and range tests.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  // The lead byte gives the length and its own payload bits; `min` is the smallest value that
  // needs that length. For E2 82 AC, `v` goes 0x2, 0x82, 0x20AC.
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // The `min` test refuses overlong forms: C0 80 decodes to 0, below 0x80. On every failure `cp`
  // is left untouched, so callers must look at the returned length first.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates have no valid UTF-8 form, so U+FFFD is written instead, which also takes three
    // bytes.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Recurses once only, as U+FFFD falls in the three-byte branch.
    AppendUTF8(out, 0xFFFD);
  }
}

std::u32string ToCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      // Moves one byte, not the length the lead byte announced, so a good character after a broken
      // one is kept: E2 82 41 gives U+FFFD, U+FFFD and "A".
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string FromCodePoints(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) AppendUTF8(out, c);
  return out;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    // Steps just as ToCodePoints does, so the count equals the length of its result.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string TruncateCodePoints(std::string_view s, size_t max) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < max) {
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    i += n == 0 ? 1 : n;
    ++count;
  }
  // Returns the original bytes, so invalid ones count toward `max` but are not replaced.
  return std::string(s.substr(0, i));
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replacement can lengthen the text, since one bad byte becomes the three bytes of U+FFFD.
std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  return FromCodePoints(ToCodePoints(s));
}

char32_t ToLowerRune(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(cp)); }
char32_t ToUpperRune(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(cp)); }

namespace {
// Calls fn(cp) for each character of s, U+FFFD for each byte that starts no valid sequence,
// without building the code point string first.
template <typename Fn>
void ForEachCodePoint(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      fn(static_cast<char32_t>(c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      fn(char32_t{0xFFFD});
      ++i;
    } else {
      fn(cp);
      i += n;
    }
  }
}
}  // namespace

std::string ToLowerUTF8(std::string_view s) {
  std::string out;
  // The reserved size is only a guess, as case mapping can change the encoded length: U+023A takes
  // two bytes, its lower case U+2C65 three.
  out.reserve(s.size());
  ForEachCodePoint(s, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      AppendUTF8(out, ToLowerRune(c));
    }
  });
  return out;
}

std::string ToUpperUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : ToCodePoints(s)) AppendUTF8(out, ToUpperRune(c));
  return out;
}

namespace {
utf8proc_category_t Category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}
}  // namespace

bool IsLetter(char32_t cp) {
  // Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside: "@" becomes
  // 0x60, just below "a", and "[" becomes 0x7B, just above "z".
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  switch (Category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return Category(cp) == UTF8PROC_CATEGORY_ND;
}

bool IsNumber(char32_t cp) {
  auto c = Category(cp);
  // Wider than IsDigit: U+00BD, the one-half sign, is in category No and passes here but not
  // there.
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    // Tab, line breaks and U+0085 are control characters in Unicode, so the Z categories tested
    // below would miss them.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (cp < 0x80) return false;
  auto c = Category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

// Shares no category with IsSymbol, so "+" and "$" are symbols and not punctuation.
bool IsPunct(char32_t cp) {
  switch (Category(cp)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool IsSymbol(char32_t cp) {
  switch (Category(cp)) {
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Besides ideographs the ranges take in radicals, the iteration mark U+3005 and the zero U+3007,
// but not the ideographic comma and full stop, U+3001 and U+3002.
bool IsHan(char32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x2FD5) || cp == 0x3005 || cp == 0x3007 ||
         (cp >= 0x3021 && cp <= 0x3029) || (cp >= 0x3038 && cp <= 0x303B) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3134F);
}

bool IsCJK(char32_t cp) {
  // Ranges decide here, not categories, so a character can pass both this test and IsPunct, as the
  // middle dot U+30FB does.
  return IsHan(cp) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) ||
         (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF);
}

std::string TrimSpace(std::string_view s) {
  std::u32string cps = ToCodePoints(s);
  size_t b = 0, e = cps.size();
  while (b < e && IsSpace(cps[b])) ++b;
  while (e > b && IsSpace(cps[e - 1])) --e;
  // With nothing to trim, valid text is copied directly. Otherwise the kept part is encoded again,
  // which turns invalid bytes into U+FFFD.
  if (b == 0 && e == cps.size() && ValidUTF8(s)) return std::string(s);
  return FromCodePoints(std::u32string_view(cps).substr(b, e - b));
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  ForEachCodePoint(s, [&](char32_t c) {
    if (IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next field is
      // collected.
      cur.clear();
    } else if (c < 0x80) {
      cur.push_back(static_cast<char>(c));
    } else {
      AppendUTF8(cur, c);
    }
  });
  // The last field has no white space after it to trigger the push above.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // `s` is longer than `max_bytes` here, so s[end] is readable. For 61 E2 82 AC with a limit of 3,
  // `end` moves from 3 over AC and 82 to the lead byte at 1, leaving "a". The result points into
  // the caller's text.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace tamri
