#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tamri {

// A fast reader for the two shapes most peer messages have: an object whose values are all
// scalars (strings, numbers, booleans, null) or arrays of numbers (vectors), and an array of such
// objects. It copies runs of plain bytes at once and builds no tree, which matters for the large
// texts of search replies and the vectors of search requests.
// It accepts exactly what the general parser accepts for these shapes and gives the same
// values; anything else (nesting, bad text) gives nullopt, and the caller parses the text with
// the general parser, which also words the error.

struct FlatValue {
  enum class Kind { kString, kNumber, kBool, kNull, kNumbers };
  Kind kind = Kind::kNull;
  std::string text;  // a string's value, or a number as written
  bool boolean = false;
  std::vector<Json> numbers;  // an array of numbers, each as the general parser gives it

  bool is_string() const { return kind == Kind::kString; }
  // A number written without fraction or exponent (the general parser's integer).
  bool is_integer() const;
  double real() const;      // a number's value (0 for other kinds)
  int64_t integer() const;  // an integer's value; a real truncated and clamped
};

// Keys in the order written; a repeated key appears twice and the last one counts.
using FlatObject = std::vector<std::pair<std::string, FlatValue>>;

// The value of `key` (the last when repeated), or null.
const FlatValue* FindFlat(const FlatObject& obj, std::string_view key);

std::optional<FlatObject> ParseFlatObject(std::string_view text);
std::optional<std::vector<FlatObject>> ParseFlatArray(std::string_view text);

// The object as the general parser builds it.
Json FlatToJson(FlatObject obj);

// One JSON object: the flat reader where it applies, else ParseJSONObject.
Result<Json> DecodeJSONObject(std::string_view text);

}  // namespace tamri
