#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/records.h"

namespace tamri::store::sidecar_protocol {

// The request and reply shapes shared by the sidecar store client and the sidecar. A request is
// an object with "type"; a reply has "status" ("ok" or "error"), and "report_json" (a JSON
// document carried as text), "result", "failure_step", "error_detail" as they apply.

inline constexpr const char* kInsert = "lancedb_insert";
inline constexpr const char* kSearch = "lancedb_search";
inline constexpr const char* kStats = "lancedb_stats";
inline constexpr const char* kUpdate = "lancedb_update";
// The "fields" of lancedb_update applied to each of "ids" in order (counts one recall of each
// memory a recall returned, in one exchange); report {"updated": number of ids}.
inline constexpr const char* kUpdateMany = "lancedb_update_many";
inline constexpr const char* kQuery = "lancedb_query";
// Soft delete of "id" with "reason".
inline constexpr const char* kDelete = "lancedb_delete";
// New "content" of "id" with its "vector" and "source", recorded as a new version.
inline constexpr const char* kCorrect = "lancedb_correct";
// A duplicate merged into "id": "content", "vector"; report {"version", "importance"}.
inline constexpr const char* kMerge = "lancedb_merge";
// Distillation state of episode "id": "state" is "queued" or "distilled".
inline constexpr const char* kEpisodeState = "lancedb_episode_state";
// The episodes marked queued, oldest first.
inline constexpr const char* kQueued = "lancedb_queued";

// The value of an update field meaning "add one to the stored count"; the sidecar adds it in
// one statement, so concurrent increments each count.
inline constexpr const char* kIncrementLiteral = "+1";

// A memory as a row object: every field of the record with times in second-precision RFC 3339
// ("" for the zero time) and the vector as a list of numbers (left out when empty).
Json MemoryRow(const MemoryRecord& m);
// The record of a row object. Lenient like every reader of peer rows: a value of another type
// leaves the field at its zero value, times that do not parse stay zero.
MemoryRecord MemoryFromRow(const Json& row);
// The records of a JSON array of row objects (entries that are not objects are skipped);
// nullopt when the text is not an array.
std::optional<std::vector<MemoryRecord>> MemoryRowsFromText(std::string_view text);

// Literal texts of update values: text in single quotes with inner quotes doubled, "true" /
// "false", reals with six decimals. Other values have no literal (nullopt).
std::optional<std::string> FieldLiteral(const Json& v);
// The value a literal stands for: a quoted text, a bool, the increment (returned as the text
// kIncrementLiteral in `increment`), an integer or a real. Anything else is an error.
Result<Json> ParseFieldLiteral(const std::string& literal, bool& increment);

// {"status":"error","failure_step":step,"error_detail":detail}
Json ErrorReply(const std::string& step, const std::string& detail);
// {"status":"ok","report_json":report.dump(),"result":result}
Json OkReply(const Json& report, const std::string& result = "");
// The same with the report already written as JSON text.
Json OkReplyText(std::string report_json, const std::string& result = "");

}  // namespace tamri::store::sidecar_protocol
