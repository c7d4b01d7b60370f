// Request bodies through the JSON decoding helpers and the record decoders. Any bytes go in; a body
// that reads as one object is taken apart with every typed getter under each of its keys, decoded
// as a memory and as a version record, printed as a value, and written back out in the service's
// JSON form, which must read back to the same value. The flat reader of peer messages must accept
// exactly the objects of scalars among them, with the same values and number types.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/flat_json.h"
#include "common/json.h"
#include "common/json_time.h"
#include "common/text.h"
#include "common/utf8.h"
#include "fuzz/check.h"
#include "store/records.h"

namespace {

using tamri::Json;
using tamri::JsonDecoder;

// A fresh decoder per type, so an error of one getter does not hide the others.
template <typename T>
void GetAs(const Json& obj, std::string_view key) {
  T out{};
  JsonDecoder d(obj);
  d.Get(key, out);
}

void GetEveryType(const Json& obj, std::string_view key) {
  GetAs<std::string>(obj, key);
  GetAs<int64_t>(obj, key);
  GetAs<int>(obj, key);
  GetAs<double>(obj, key);
  GetAs<float>(obj, key);
  GetAs<bool>(obj, key);
  GetAs<std::vector<std::string>>(obj, key);
  GetAs<std::vector<float>>(obj, key);
  GetAs<std::map<std::string, std::string>>(obj, key);
  GetAs<Json>(obj, key);
  tamri::TimePoint t = tamri::kZeroTime;
  (void)tamri::GetTimeField(obj, key, t);
}

// Same keys, values and number types, in arrays too (== takes 1, 1u and 1.0 as equal).
bool SameTyped(const Json& a, const Json& b) {
  if (a != b || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const Json& x = it.value();
    const Json& y = b.at(it.key());
    if (x.type() != y.type()) return false;
    for (size_t i = 0; x.is_array() && i < x.size(); ++i) {
      if (x[i].type() != y[i].type()) return false;
    }
  }
  return true;
}

// What the flat reader reads: a scalar, or an array of numbers.
bool Flat(const Json& v) {
  if (!v.is_structured()) return true;
  if (!v.is_array()) return false;
  for (const auto& x : v) {
    if (!x.is_number()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = tamri::ParseJSONObject(body);
  auto flat = tamri::ParseFlatObject(body);
  if (flat) {
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(SameTyped(tamri::FlatToJson(std::move(*flat)), *parsed));
  } else if (parsed.ok() && body.rfind("\xef\xbb\xbf", 0) != 0 &&
             body.find('\0') == std::string_view::npos) {
    // (The general parser alone skips a byte-order mark, and ends the text at a NUL byte; the
    // flat reader leaves both to it.)
    // Every member value as written counts, a duplicate key's earlier values included: the
    // flat reader declines a text with a nested value even when a later duplicate replaces it.
    bool flat_values = true;
    auto written = [&](int depth, tamri::Json::parse_event_t event, tamri::Json& v) {
      using Event = tamri::Json::parse_event_t;
      if (depth == 1 &&
          (event == Event::value || event == Event::object_end || event == Event::array_end)) {
        flat_values = flat_values && Flat(v);
      }
      return true;
    };
    (void)tamri::Json::parse(body.begin(), body.end(), written, /*allow_exceptions=*/false);
    FUZZ_CHECK(!flat_values);  // an object the flat reader should have read
  }
  if (!parsed.ok()) return 0;
  const Json& obj = *parsed;
  for (auto it = obj.begin(); it != obj.end(); ++it) GetEveryType(obj, it.key());
  GetEveryType(obj, "absent");

  (void)tamri::store::MemoryFromJSON(obj);
  (void)tamri::store::VersionFromJSON(obj);
  if (auto it = obj.find("version_history"); it != obj.end() && it->is_array()) {
    for (const auto& v : *it) (void)tamri::store::VersionFromJSON(v);
  }
  (void)tamri::store::IsIncMarker(obj);
  (void)tamri::FormatValue(obj);

  const std::string text = tamri::EncodeJSON(obj);
  FUZZ_CHECK(tamri::ValidUTF8(text));
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
  Json again = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(again == obj);
  return 0;
}
