#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/time.h"

namespace tamri::selfopt {

// How new text matched a stored memory: 0 no match, 1 containment, 2 keyword overlap,
// 3 shared capitalised entity.
using ValidationLevel = int;

struct MemoryForValidation {
  std::string id;
  std::string content;
  double quality_score = 0;
};

struct ValidationRecord {
  std::string memory_id;
  ValidationLevel level = 0;  // level of the latest match
  std::string matched_by;     // what matched
  double confidence = 0;
  TimePoint last_seen = kZeroTime;
  int64_t passive_hits = 0;
};
OJson ToJSON(const ValidationRecord& r);

// PassiveValidator raises confidence in stored memories when new text agrees with them. Each
// confirmation adds 0.1 (containment), 0.05 (keyword overlap) or 0.15 (shared entity) to the
// memory's confidence, which starts at its quality score and never exceeds 0.99. Records live in
// memory only.
class PassiveValidator {
 public:
  static constexpr double kBoostP1 = 0.1;
  static constexpr double kBoostP2 = 0.05;
  static constexpr double kBoostP3 = 0.15;
  static constexpr double kMaxConf = 0.99;

  explicit PassiveValidator(const Clock& clock) : clock_(clock) {}

  // Records a confirmation for every memory the input matches and returns those records.
  // Blank input confirms nothing.
  std::vector<ValidationRecord> Validate(std::string_view user_input,
                                         const std::vector<MemoryForValidation>& memories);
  // Every record held, in no particular order.
  std::vector<ValidationRecord> GetRecords() const;
  // The records created or whose confidence moved since the last call, each once.
  std::vector<ValidationRecord> TakeChanged();

  static ValidationLevel CheckMatch(std::string_view input, std::string_view content);
  static double KeywordOverlap(std::string_view a, std::string_view b);
  static std::string ExtractMatchFragment(std::string_view input, std::string_view content);

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ValidationRecord> records_;  // by memory id, guarded by mu_
  std::unordered_set<std::string> changed_;          // ids for TakeChanged, guarded by mu_
};

}  // namespace tamri::selfopt
