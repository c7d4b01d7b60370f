/*
 * Checks the matching rules through the static functions, and the bookkeeping of Validate through
 * one validator kept across several calls. The second test depends on its order: each step builds
 * on the confidence and the changed set left by the one before. A ManualClock makes last_seen
 * exact.
 */
#include "selfopt/validator.h"

#include <gtest/gtest.h>

#include <set>

namespace tamri::selfopt {
namespace {

TEST(ValidatorTest, MatchLevels) {
  struct Case {
    std::string input, content;
    ValidationLevel level;
    std::string fragment;
  };
  // The two Redis rows differ only in the input's capital: without it no entity is shared and the
  // level drops from 3 to 0. The fragment does not depend on the level, so it is filled in for
  // level 0 too.
  for (const auto& c : std::vector<Case>{
           {"we deploy on Debian 12 today", "deploy on Debian", 1, "deploy on Debian"},
           {"Debian", "we deploy on Debian", 1, "Debian"},  // content contains the input
           {"anything at all", "", 1, ""},
           {"the build uses ninja and ccache", "ccache and ninja the build uses", 2,
            "ccache and ninja the build uses"},
           {"Redis runs on port 6379", "we moved Redis to a new host", 3, "Redis"},
           {"redis runs on port 6379", "we moved Redis to a new host", 0, "Redis"},
           {"nothing shared here", "completely different words", 0,
            "completely different words"},
       }) {
    EXPECT_EQ(PassiveValidator::CheckMatch(c.input, c.content), c.level) << c.content;
    EXPECT_EQ(PassiveValidator::ExtractMatchFragment(c.input, c.content), c.fragment)
        << c.content;
  }
  EXPECT_NEAR(PassiveValidator::KeywordOverlap("Redis runs on port 6379",
                                               "we moved Redis to a new host"),
              1.0 / 7, 1e-12);
  EXPECT_EQ(PassiveValidator::KeywordOverlap("", "x"), 0);
  // The 50-byte fallback fragment never splits a character.
  std::string long_text(49, 'a');
  // The é takes offsets 49 and 50, so a cut at 50 would split it and the fragment ends at 49.
  long_text += "é and more";
  EXPECT_EQ(PassiveValidator::ExtractMatchFragment("zzz", long_text), std::string(49, 'a'));
}

TEST(ValidatorTest, ConfidenceGrowsPerHitAndIsCapped) {
  ManualClock clock;
  PassiveValidator v(clock);
  std::vector<MemoryForValidation> mems = {
      {"m1", "deploy on Debian", 0.5},
      {"m2", "we moved Redis to a new host", 0.95},
      {"m3", "unrelated text", 0.5},
  };
  // m2 shares 2 of 9 words ("we" and "redis"), too few for level 2, so the entity Redis decides.
  // m3 matches nothing and gets no record.
  auto got = v.Validate("we deploy on Debian. Redis runs on port 6379", mems);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].memory_id, "m1");
  EXPECT_EQ(got[0].level, 1);
  EXPECT_NEAR(got[0].confidence, 0.6, 1e-9);
  EXPECT_EQ(got[1].level, 3);
  EXPECT_DOUBLE_EQ(got[1].confidence, 0.99);  // 0.95 + 0.15 capped

  clock.Advance(std::chrono::seconds(5));
  // The quality score of 0.5 is not applied again: 0.6 + 0.1 = 0.7.
  got = v.Validate("we deploy on Debian. Redis runs on port 6379", {mems[0]});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].confidence, 0.7, 1e-9);
  EXPECT_EQ(got[0].passive_hits, 2);
  EXPECT_EQ(got[0].last_seen, clock.Now());

  // Changed records are handed out once each: m1 moved twice, m2 was created at the cap.
  std::set<std::string> changed;
  for (const auto& r : v.TakeChanged()) changed.insert(r.memory_id);
  EXPECT_EQ(changed, (std::set<std::string>{"m1", "m2"}));
  EXPECT_TRUE(v.TakeChanged().empty());
  v.Validate("we moved Redis to a new host", {mems[1]});  // already at 0.99: nothing moves
  EXPECT_TRUE(v.TakeChanged().empty());

  // Blank input confirms nothing, even a memory with empty content.
  EXPECT_TRUE(v.Validate("  ", {{"m4", "", 0.5}}).empty());
  // Only m1 and m2: the blank input returned before a record for m4 was made.
  EXPECT_EQ(v.GetRecords().size(), 2u);

  OJson j = ToJSON(got[0]);
  EXPECT_EQ(j.dump().substr(0, 13), "{\"memory_id\":");
  EXPECT_EQ(j["matched_by"], "deploy on Debian");
}

}  // namespace
}  // namespace tamri::selfopt
