/*
 * Translates memory rows, field values and replies between C++ values and the JSON and text forms
 * of the sidecar protocol. Rows arrive either as fully parsed JSON or from the flat reader;
 * matching overloads of the field readers let the one FromRow template serve both. MemoryRow is
 * the opposite direction. FieldLiteral and ParseFieldLiteral write and read single values as
 * quoted or bare text.
 */
#include "store/sidecar_protocol.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/flat_json.h"
#include "common/time.h"

namespace tamri::store::sidecar_protocol {

namespace {

// An unknown time travels as an empty string, not as year 1; Time turns text it cannot parse back
// into kZeroTime.
std::string TimeText(TimePoint t) { return IsZeroTime(t) ? "" : FormatRFC3339(t); }

// Field readers of a row object, parsed in full (Json) or by the flat reader (FlatObject).
std::string Text(const Json& row, const char* key) {
  // A missing key or a value of another type gives the default, here an empty string, so one odd
  // field does not cost the whole row. The readers below keep the same rule.
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}
double Real(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}
int64_t Integer(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0;
  // A count may arrive as a float: 3.0 reads as 3, and the cast drops any fraction, so 2.9 reads
  // as 2.
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}
bool Bool(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::string Text(const FlatObject& row, const char* key) {
  const FlatValue* v = FindFlat(row, key);
  return v && v->is_string() ? v->text : "";
}
double Real(const FlatObject& row, const char* key) {
  const FlatValue* v = FindFlat(row, key);
  return v ? v->real() : 0.0;
}
int64_t Integer(const FlatObject& row, const char* key) {
  const FlatValue* v = FindFlat(row, key);
  return v ? v->integer() : 0;
}
bool Bool(const FlatObject& row, const char* key) {
  const FlatValue* v = FindFlat(row, key);
  return v && v->kind == FlatValue::Kind::kBool && v->boolean;
}

// A row's vector, when it carries one.
std::vector<float> Vector(const Json& row) {
  std::vector<float> out;
  if (auto it = row.find("vector"); it != row.end() && it->is_array()) {
    out.reserve(it->size());
    // An element that is not a number becomes 0 instead of being skipped, which keeps the length
    // and the positions of the others.
    for (const auto& x : *it) out.push_back(x.is_number() ? x.get<float>() : 0.0f);
  }
  return out;
}
std::vector<float> Vector(const FlatObject& row) {
  std::vector<float> out;
  if (const FlatValue* v = FindFlat(row, "vector"); v && v->kind == FlatValue::Kind::kNumbers) {
    out.reserve(v->numbers.size());
    for (const Json& x : v->numbers) out.push_back(x.get<float>());
  }
  return out;
}

template <typename Row>
TimePoint Time(const Row& row, const char* key) {
  auto t = ParseRFC3339(Text(row, key));
  return t ? *t : kZeroTime;
}

template <typename Row>
MemoryRecord FromRow(const Row& row) {
  MemoryRecord m;
  m.id = Text(row, "id");
  m.agent_id = Text(row, "agent_id");
  m.ns = Text(row, "namespace");
  m.content = Text(row, "content");
  m.category = Text(row, "category");
  m.tier = Text(row, "tier");
  m.source = Text(row, "source");
  m.freshness = Text(row, "freshness");
  m.derived_from = Text(row, "derived_from");
  m.quality_score = Real(row, "quality_score");
  m.importance = Real(row, "importance");
  m.useful_count = Integer(row, "useful_count");
  m.not_useful_count = Integer(row, "not_useful_count");
  m.recall_count = Integer(row, "recall_count");
  m.version = Integer(row, "version");
  m.volatile_flag = Bool(row, "volatile_flag");
  m.is_deleted = Bool(row, "is_deleted");
  m.last_recalled_at = Time(row, "last_recalled_at");
  m.created_at = Time(row, "created_at");
  m.updated_at = Time(row, "updated_at");
  m.vector = Vector(row);
  return m;
}

}  // namespace

Json MemoryRow(const MemoryRecord& m) {
  Json row{{"id", m.id},
           {"agent_id", m.agent_id},
           {"namespace", m.ns},
           {"content", m.content},
           {"category", m.category},
           {"tier", m.tier},
           {"importance", m.importance},
           {"quality_score", m.quality_score},
           {"recall_count", m.recall_count},
           {"useful_count", m.useful_count},
           {"not_useful_count", m.not_useful_count},
           {"freshness", m.freshness},
           {"version", m.version},
           {"source", m.source},
           {"volatile_flag", m.volatile_flag},
           {"is_deleted", m.is_deleted},
           {"derived_from", m.derived_from},
           {"last_recalled_at", TimeText(m.last_recalled_at)},
           {"created_at", TimeText(m.created_at)},
           {"updated_at", TimeText(m.updated_at)}};
  // The key is present only when there is a vector; Vector reads its absence as empty.
  if (!m.vector.empty()) row["vector"] = m.vector;
  return row;
}

MemoryRecord MemoryFromRow(const Json& row) {
  if (!row.is_object()) return MemoryRecord{};
  return FromRow(row);
}

std::optional<std::vector<MemoryRecord>> MemoryRowsFromText(std::string_view text) {
  std::vector<MemoryRecord> out;
  // The flat reader is tried first, and its success settles the result. An empty array gives an
  // empty list, which callers can tell from nullopt, the sign of unreadable text.
  if (auto flat = ParseFlatArray(text)) {
    out.reserve(flat->size());
    for (const FlatObject& row : *flat) out.push_back(FromRow(row));
    return out;
  }
  // Text the flat reader leaves to the full parser.
  Json rows = Json::parse(text, nullptr, false);
  // With exceptions turned off, bad text comes back as a discarded value, so it has to be tested
  // before use.
  if (rows.is_discarded() || !rows.is_array()) return std::nullopt;
  for (const auto& row : rows) {
    // Elements that are not objects are skipped, so the result can be shorter than the array.
    if (row.is_object()) out.push_back(MemoryFromRow(row));
  }
  return out;
}

std::optional<std::string> FieldLiteral(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // The fixed format always contains a point, which makes ParseFieldLiteral read the value back as
  // a real: 2.0 becomes 2.000000. Six decimals are kept, so 0.12345678 becomes 0.123457.
  if (v.is_number_float()) return fmt::format("{:.6f}", v.get<double>());
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get<std::string>()) {
      out.push_back(c);
      // Quotes inside the text are doubled: it's becomes 'it''s'.
      if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
  }
  // Everything else, integers and null included, has no literal form here, and the caller must
  // handle the empty result.
  return std::nullopt;
}

Result<Json> ParseFieldLiteral(const std::string& literal, bool& increment) {
  increment = false;
  // The increment flag, not the returned text, tells the caller that this is an increment; a
  // quoted text with the same characters leaves the flag false.
  if (literal == kIncrementLiteral) {
    increment = true;
    return Json(kIncrementLiteral);
  }
  if (literal == "true") return Json(true);
  if (literal == "false") return Json(false);
  if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
      out.push_back(literal[i]);
      if (literal[i] == '\'') {
        // A quote inside must be followed by a second one that is not the closing quote. In
        // 'it''s' the quotes at 3 and 4 yield one quote and the index skips to 5; for ''' the
        // bound fails at once, since 1 + 2 reaches the size 3.
        if (i + 2 >= literal.size() || literal[i + 1] != '\'') {
          return Status::Error("bad text literal (lone quote)");
        }
        ++i;
      }
    }
    return Json(out);
  }
  if (!literal.empty()) {
    const char* b = literal.c_str();
    char* end = nullptr;
    // A point or an exponent selects the real form: 12 stays an integer, while 1e3 becomes the
    // real 1000.
    if (literal.find_first_of(".eE") == std::string::npos) {
      // strtoll reports overflow only through errno and does not clear it on success, so it is
      // reset first. An integer out of range, or one with trailing text such as 12x, ends in the
      // error below.
      errno = 0;
      long long n = std::strtoll(b, &end, 10);
      if (*end == '\0' && errno == 0) return Json(static_cast<int64_t>(n));
    } else {
      double d = std::strtod(b, &end);
      // The finite test rejects values that overflow a double, such as 1e999.
      if (*end == '\0' && std::isfinite(d)) return Json(d);
    }
  }
  return Status::Error("bad value literal " + Json(literal).dump());
}

Json ErrorReply(const std::string& step, const std::string& detail) {
  return Json{{"status", "error"}, {"failure_step", step}, {"error_detail", detail}};
}

Json OkReply(const Json& report, const std::string& result) {
  return OkReplyText(EncodeJSON(report), result);
}

Json OkReplyText(std::string report_json, const std::string& result) {
  // The report is carried as JSON text inside a string field, so a reader has to parse it a second
  // time.
  Json r{{"status", "ok"}, {"report_json", std::move(report_json)}};
  if (!result.empty()) r["result"] = result;
  return r;
}

}  // namespace tamri::store::sidecar_protocol
