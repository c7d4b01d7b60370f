/*
 * Checks the flat JSON reader by running the same text through it and through the general parser
 * and comparing the results, number types included. One helper cuts the general parser's answer
 * down to the flat shapes, another rebuilds a tree from the flat reader's answer, and null stands
 * for a refusal on either side. A fixed list and up to 20000 random texts pass through that
 * comparison. The other tests cover the number accessors, the fallback decoder, and float vectors
 * written and read back.
 */
#include "common/flat_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tamri {
namespace {

// The general parser's object, or array of objects, whose values are scalars or arrays of
// numbers; null when it refuses the text or the text has another shape.
Json GeneralFlat(std::string_view text) {
  // The last argument turns exceptions off, so bad text gives a discarded value.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return nullptr;
  auto scalars = [](const Json& o) {
    if (!o.is_object()) return false;
    for (const auto& [k, x] : o.items()) {
      if (x.is_object()) return false;
      // For a scalar the loop runs over an empty array, so it passes.
      for (const auto& n : x.is_array() ? x : Json::array()) {
        if (!n.is_number()) return false;
      }
    }
    return true;
  };
  if (v.is_object()) return scalars(v) ? v : Json();
  if (!v.is_array()) return nullptr;
  for (const auto& o : v) {
    if (!scalars(o)) return nullptr;
  }
  return v;
}

// The flat reader's view of the text, as the general parser would build it, or null.
Json FlatView(std::string_view text) {
  if (auto o = ParseFlatObject(text)) return FlatToJson(std::move(*o));
  if (auto a = ParseFlatArray(text)) {
    Json out = Json::array();
    for (auto& o : *a) out.push_back(FlatToJson(std::move(o)));
    return out;
  }
  // Null cannot be mistaken for a parsed value, since both accepted shapes are an object or an
  // array.
  return nullptr;
}

// The value with each scalar's type spelled out: == takes 1, 1u and 1.0 as equal.
std::string Typed(const Json& v) {
  // The type number goes in front of the text, so a signed and an unsigned 1, which dump alike,
  // still differ.
  if (!v.is_structured()) return std::to_string(static_cast<int>(v.type())) + ":" + v.dump();
  std::string out = v.is_object() ? "{" : "[";
  for (const auto& [k, x] : v.items()) out += (v.is_object() ? k + "=" : "") + Typed(x) + ",";
  return out + (v.is_object() ? "}" : "]");
}

void ExpectSameAsGeneral(const std::string& text) {
  const Json want = GeneralFlat(text);
  const Json got = FlatView(text);
  // The general parser skips the mark, while the flat reader meets a byte that is neither a brace
  // nor a bracket and refuses. Searching with rfind from position 0 tests the prefix alone.
  if (text.rfind("\xef\xbb\xbf", 0) == 0) {  // a byte-order mark: the general parser's alone
    EXPECT_TRUE(got.is_null()) << text;
    return;
  }
  EXPECT_EQ(Typed(got), Typed(want)) << text;
}

TEST(FlatJson, ReadsWhatTheGeneralParserReads) {
  // No expected value is written beside a text: the general parser supplies it, so a new case
  // needs just its text. The integers sit at the edges of the 64-bit ranges; 18446744073709551616
  // is one past the unsigned range and has to become a double on both sides.
  const std::vector<std::string> texts = {
      R"({})",
      R"( { "a" : "b" , "n" : 1 } )",
      R"({"s":"q\"b\\s\/\b\f\n\r\t","u":"\u00e9\u65e5\ud83d\ude00\u0000"})",
      R"({"raw":"日本 é 😀","empty":""})",
      R"({"i":0,"neg":-0,"big":9223372036854775807,"small":-9223372036854775808})",
      R"({"u64":18446744073709551615,"past":18446744073709551616,"below":-9223372036854775809})",
      R"({"r":0.5,"e":1e3,"E":-2.5E-3,"p":1e+2,"huge":1e400,"tiny":1e-400})",
      R"({"t":true,"f":false,"z":null})",
      R"({"k":1,"k":"last"})",
      R"([])",
      R"([{"id":"a"},{},{"id":"b","n":2.25}])",
      "\t\r\n[ {\"a\" :\n1}\n]\n",
      // Refused by both:
      R"({"a":01})",
      R"({"a":+1})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00x"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xc0\xaf\"}",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":1,})",
      R"({,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1} x)",
      R"({"a":1)",
      R"()",
      R"([{"a":1},])",
      R"([1])",
      R"(["a"])",
      R"("s")",
      R"(12)",
      // Arrays of numbers (vectors).
      R"({"v":[1,2]})",
      R"([{"v":[]}])",
      R"({"v":[ -0.5 , 1e3,0,-0 ] ,"w":[18446744073709551615,18446744073709551616,-1]})",
      R"({"v":[1e-400,4.9e-324,2.2250738585072014e-308,0.30000000000000004]})",
      R"({"v":[1,1e400]})",
      R"({"v":[1,]})",
      R"({"v":[,1]})",
      R"({"v":[1 2]})",
      R"({"v":[01]})",
      R"({"v":[1})",
      // Well-formed, but not flat: left to the general parser.
      R"({"v":["a"]})",
      R"({"v":[true,null]})",
      R"({"v":[[1]]})",
      R"({"v":[{}]})",
      R"({"o":{"k":1}})",
      R"([[]])",
      "\xef\xbb\xbf{\"a\":1}",
  };
  for (const auto& t : texts) ExpectSameAsGeneral(t);
}

// Random objects in the shapes the service writes, and random damage to them.
TEST(FlatJson, AgreesWithTheGeneralParserOnDamagedText) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Mixes plain, multi-byte, escaped and invalid pieces. The zero byte is built by count, because
  // the literal "\0" would convert to an empty string.
  const std::vector<std::string> pieces = {
      "a",    "é",   "日本", "😀",           "\"", "\\", "/", "\n", "\t", std::string(1, '\0'),
      "\x01", "<&>", "\xff", "\xed\xa0\x80"};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto scalar = [&]() -> Json {
    switch (rng() % 8) {
      case 0:
        return text();
      case 1:
        // Shifts the generator's 0 to 2^32 - 1 down to -2^31 to 2^31 - 1, so both signs occur.
        return static_cast<int64_t>(rng()) - (1ll << 31);
      case 2:
        // Scales by a power of two from -40 to 39, which gives small fractions as well as values
        // far above 2^53.
        return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
      case 3:
        return rng() % 2 == 0;
      case 4:
        return nullptr;
      case 5:
        // One of the three largest unsigned values, all too large for a signed integer.
        return std::numeric_limits<uint64_t>::max() - rng() % 3;
      case 6: {
        Json v = Json::array();  // a vector
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
          v.push_back(std::ldexp(static_cast<double>(rng()), -static_cast<int>(rng() % 40)));
        }
        return v;
      }
      default:
        // Eighths are exact in binary, such as -999 / 8 = -124.875; a draw of 0 gives -0.0.
        return -static_cast<double>(rng() % 1000) / 8;
    }
  };
  // JSON's own signs, digits and the letters that start literals or escapes, plus two bytes that
  // break UTF-8 when they stand alone.
  const std::string damage = "{}[]\",:\\0123456789.eE+-tfnu \xc3\xff";
  for (int iter = 0; iter < 20000; ++iter) {
    Json v = Json::array();
    // Counts down through 0, so there are one to three objects and v[0] below exists.
    for (int o = static_cast<int>(rng() % 3); o >= 0; --o) {
      Json obj = Json::object();
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) obj[text()] = scalar();
      v.push_back(obj);
    }
    // Either the whole array or its first object is written, with non-ASCII text either escaped or
    // raw. The replace handler is needed because dump would otherwise throw on the invalid pieces.
    std::string s =
        (rng() % 2 ? v : v[0]).dump(-1, ' ', rng() % 2 == 0, Json::error_handler_t::replace);
    // Zero to two edits, so about a third of the texts stay whole and test the accepting path.
    for (int d = static_cast<int>(rng() % 3); d > 0 && !s.empty(); --d) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = damage[rng() % damage.size()];
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, damage[rng() % damage.size()]);
      }
    }
    ExpectSameAsGeneral(s);
    // Stops at the first differing text instead of filling the output with more.
    if (HasFailure()) return;
  }
}

TEST(FlatJson, NumbersReadAsTheRowReadersWant) {
  auto obj = ParseFlatObject(R"({"i":42,"r":2.75,"e":3e2,"neg":-7.9,"big":1e30,"s":"9","b":true})");
  ASSERT_TRUE(obj);
  struct Case {
    const char* key;
    bool integer;
    double real;
    int64_t whole;
  };
  // 3e2 is whole but written with an exponent, so it does not count as an integer, though
  // integer() still gives 300. 1e30 is clamped, and the string "9" gives 0 because its kind is not
  // a number.
  for (const auto& c : std::vector<Case>{{"i", true, 42, 42},
                                         {"r", false, 2.75, 2},
                                         {"e", false, 300, 300},
                                         {"neg", false, -7.9, -7},
                                         {"big", false, 1e30, INT64_MAX},
                                         {"s", false, 0, 0},
                                         {"b", false, 0, 0}}) {
    const FlatValue* v = FindFlat(*obj, c.key);
    // Fatal on null, since the checks below dereference the pointer.
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->is_integer(), c.integer) << c.key;
    EXPECT_EQ(v->real(), c.real) << c.key;
    EXPECT_EQ(v->integer(), c.whole) << c.key;
  }
  EXPECT_EQ(FindFlat(*obj, "absent"), nullptr);

  // The one decoder for frames: flat where it can, the general parser's words where it cannot.
  EXPECT_EQ(DecodeJSONObject(R"({"v":[1],"s":"x"})")->dump(), R"({"s":"x","v":[1]})");
  // An array is valid JSON but no object, so the message must be the one ParseJSONObject gives.
  EXPECT_EQ(DecodeJSONObject("[1]").status().message(), ParseJSONObject("[1]").status().message());
  EXPECT_EQ(DecodeJSONObject("{\"a\":").status().message(), "invalid JSON");
}

// A vector written as floats reads back through either parser as the same floats, bit for bit,
// including the values whose shortest float text reads back as another float through a double.
TEST(FlatJson, FloatVectorsReadBackBitForBit) {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -0.1f,
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::max(),
                          std::bit_cast<float>(0x15ae43fdu),  // 7.038531e-26
                          std::bit_cast<float>(0x95ae43fdu)};
  std::mt19937 rng(3);
  // Random bit patterns reach every kind of float, tiny and huge; the NaNs and infinities among
  // them are removed next, because they are written as null and could not read back.
  for (int i = 0; i < 4000; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  std::erase_if(v, [](float f) { return !std::isfinite(f); });
  std::string text = R"({"vector":)";
  AppendJSONFloats(text, v);
  text += "}";
  // The first pass takes the flat path and the second the general parser, both on the same text.
  for (bool flat : {true, false}) {
    auto obj = flat ? DecodeJSONObject(text) : ParseJSONObject(text);
    ASSERT_TRUE(obj.ok()) << obj.message();
    std::vector<float> back;
    JsonDecoder d(*obj);
    d.Get("vector", back);
    ASSERT_TRUE(d.ok()) << d.status().message();
    ASSERT_EQ(back.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // Compared as bits because 0.0f == -0.0f holds, and a lost sign would go unseen.
      ASSERT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(v[i])) << i;
    }
  }
  std::string odd;
  // JSON has no number for NaN or infinity, so null takes their place and the array keeps its
  // length.
  AppendJSONFloats(odd, std::vector<float>{std::nanf(""), INFINITY, 2.5f});
  EXPECT_EQ(odd, "[null,null,2.5]");
}

}  // namespace
}  // namespace tamri
