#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamri {

// DecodeUTF8 decodes the first code point of `s` into `cp` and returns its length in bytes,
// or 0 when `s` is empty or starts with an invalid sequence (overlong forms, surrogates and
// values past U+10FFFF are invalid).
size_t DecodeUTF8(std::string_view s, char32_t& cp);
void AppendUTF8(std::string& out, char32_t cp);

// Code points of `s`; each invalid byte becomes U+FFFD.
std::u32string ToCodePoints(std::string_view s);
std::string FromCodePoints(std::u32string_view cps);
// Number of code points (invalid bytes count one each).
size_t CodePointCount(std::string_view s);
// The first `n` code points of `s`.
std::string TruncateCodePoints(std::string_view s, size_t n);
// The longest prefix of `s` of at most `max_bytes` bytes that does not split a character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// ValidUTF8 tells whether `s` is well-formed; SanitizeUTF8 replaces each invalid byte by U+FFFD.
bool ValidUTF8(std::string_view s);
std::string SanitizeUTF8(std::string_view s);

// Unicode simple case mapping and classes (utf8proc).
char32_t ToLowerRune(char32_t cp);
char32_t ToUpperRune(char32_t cp);
std::string ToLowerUTF8(std::string_view s);
std::string ToUpperUTF8(std::string_view s);
bool IsLetter(char32_t cp);
bool IsDigit(char32_t cp);   // decimal digits (Nd)
bool IsNumber(char32_t cp);  // any number category (N*)
bool IsSpace(char32_t cp);   // white space: \t \n \v \f \r, space, U+0085, U+00A0 and Z* classes
bool IsPunct(char32_t cp);   // P* classes
bool IsSymbol(char32_t cp);  // S* classes
// Han ideographs (CJK unified ideographs and their extensions, compatibility ideographs).
bool IsHan(char32_t cp);
// Han, Hiragana, Katakana and Hangul: scripts written without spaces between words.
bool IsCJK(char32_t cp);

// TrimSpace removes leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
// SplitFields splits on runs of Unicode white space, dropping empty fields.
std::vector<std::string> SplitFields(std::string_view s);

}  // namespace tamri
