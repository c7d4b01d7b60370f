// Outside text through the UTF-8 and text helpers. The first input byte picks a count and a
// separator length; the rest is the text. Decoding, counting, truncating and sanitising must agree
// with each other, sanitised text must be valid, and splitting and joining must give the text back.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] & 0x3F;
  const size_t sep_len = data[0] >> 6;
  std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::u32string cps = tamri::ToCodePoints(s);
  FUZZ_CHECK(cps.size() == tamri::CodePointCount(s));
  const std::string clean = tamri::SanitizeUTF8(s);
  FUZZ_CHECK(tamri::ValidUTF8(clean));
  FUZZ_CHECK(tamri::FromCodePoints(cps) == clean);
  FUZZ_CHECK(tamri::ValidUTF8(s) == (clean == s));

  const std::string head = tamri::TruncateCodePoints(s, n);
  FUZZ_CHECK(s.starts_with(head));
  FUZZ_CHECK(tamri::CodePointCount(head) == std::min(n, cps.size()));

  for (char32_t cp : cps) {
    std::string one;
    tamri::AppendUTF8(one, cp);
    char32_t back = 0;
    FUZZ_CHECK(tamri::DecodeUTF8(one, back) == one.size() && back == cp);
    (void)tamri::ToLowerRune(cp);
    (void)tamri::ToUpperRune(cp);
    (void)(tamri::IsLetter(cp) || tamri::IsDigit(cp) || tamri::IsNumber(cp) || tamri::IsSpace(cp) ||
           tamri::IsPunct(cp) || tamri::IsSymbol(cp) || tamri::IsCJK(cp));
  }
  FUZZ_CHECK(tamri::ValidUTF8(tamri::ToLowerUTF8(s)));
  FUZZ_CHECK(tamri::ValidUTF8(tamri::ToUpperUTF8(s)));
  FUZZ_CHECK(tamri::ValidUTF8(tamri::TrimSpace(s)));
  for (const auto& field : tamri::SplitFields(s)) {
    FUZZ_CHECK(!field.empty() && tamri::TrimSpace(field) == field);
  }

  const std::string_view sep = s.substr(0, sep_len);
  FUZZ_CHECK(tamri::Join(tamri::Split(s, sep), sep) == s);
  FUZZ_CHECK(tamri::ReplaceAll(std::string(s), sep, sep) == s);
  const std::string quoted = tamri::Quote(s);
  FUZZ_CHECK(tamri::ValidUTF8(quoted) && quoted.size() >= 2);
  (void)tamri::TrimASCII(s);
  (void)tamri::ToLowerASCII(s);
  return 0;
}
