#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tamri {

// FormatValue writes a JSON value the way log lines and messages print values: text as it is,
// integral numbers without a fraction, reals in shortest form (exponent below 1e-4 and from 1e21),
// lists as "[a b c]", maps as "map[k1:v1 k2:v2]" with keys sorted, null as "<nil>".
std::string FormatValue(const Json& v);
// FormatFloat is the value text of one real ("0.5", "1e+21", "3").
std::string FormatFloat(double v);
// Quote writes `s` in double quotes with escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ToLowerASCII(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Trims ASCII white space.
std::string_view TrimASCII(std::string_view s);

}  // namespace tamri
