#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tamri {

// Json: objects keep their keys in byte order (use for map-built replies).
// OJson: objects keep insertion order (use for records with a declared field order).
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// EncodeJSON writes one JSON value the way every reply of the service is written: <, >, &,
// U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 replaced by
// U+FFFD, reals in shortest round-trip form (integral reals without a fraction, exponent form
// below 1e-6 and from 1e21), NaN and infinities as null. No trailing newline.
std::string EncodeJSON(const Json& v);
std::string EncodeJSON(const OJson& v);

// AppendJSONString appends `s` as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// FormatJSONNumber writes a real the way EncodeJSON does; AppendJSONNumber appends it.
std::string FormatJSONNumber(double v);
void AppendJSONNumber(std::string& out, double v);
// AppendJSONFloats appends a JSON array of the values, each in the shortest text that reads
// back (as a double, then narrowed to float) as the same float; a non-finite value as null.
// A vector so written is about half the size of the same values written as doubles.
void AppendJSONFloats(std::string& out, std::span<const float> values);

// ParseJSONObject parses a request body that must be one JSON object.
Result<Json> ParseJSONObject(std::string_view body);

// JsonDecoder reads typed fields from a parsed object with the request-decoding rules:
// unknown keys are ignored, absent keys and null leave the zero value, a value of the wrong type
// (text for a number, a fraction for an integer, ...) is an error. The first error is kept.
//
//   JsonDecoder d(obj);
//   d.Get("query", req.query).Get("limit", req.limit);
//   if (!d.ok()) return d.status();
class JsonDecoder {
 public:
  explicit JsonDecoder(const Json& obj) : obj_(obj) {}

  JsonDecoder& Get(std::string_view key, std::string& out);
  JsonDecoder& Get(std::string_view key, int64_t& out);
  JsonDecoder& Get(std::string_view key, int& out);
  JsonDecoder& Get(std::string_view key, double& out);
  JsonDecoder& Get(std::string_view key, float& out);
  JsonDecoder& Get(std::string_view key, bool& out);
  JsonDecoder& Get(std::string_view key, std::vector<std::string>& out);
  JsonDecoder& Get(std::string_view key, std::vector<float>& out);
  JsonDecoder& Get(std::string_view key, std::map<std::string, std::string>& out);
  // Any JSON value, taken as it is (null when absent).
  JsonDecoder& Get(std::string_view key, Json& out);

  bool Has(std::string_view key) const;
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

 private:
  const Json* Find(std::string_view key) const;
  void Fail(std::string_view key, std::string_view want, const Json& got);

  const Json& obj_;
  Status status_;
};

// JSONTypeName names the JSON type of a value for error texts ("string", "number", ...).
std::string JSONTypeName(const Json& v);

// ToJson/ToOJson convert between the two object flavours (keys re-sorted or kept).
inline Json ToJson(const OJson& v) { return Json::parse(v.dump()); }

}  // namespace tamri
