/*
 * Checks the skill registry through its public calls: trials feed a Beta estimate, the estimate
 * sets a status, and lists, statistics and JSON are read back from the same records. Most tests
 * work on a registry in memory, with a manual clock where timestamps matter. The last one starts a
 * Redis server, writes through one registry, edits the saved hash directly and loads it into a
 * second registry. Name checks and the loading of damaged records are also tested on their own,
 * without a registry.
 */
#include "skills/registry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "redis/keys.h"
#include "redis/redis_test_server.h"

namespace tamri::skills {
namespace {

// A sequence of trial outcomes on a new skill and where it leaves the skill.
struct TrialCase {
  const char* outcomes;  // 'S' success, 'F' failure
  // Both counts start at 1 and eta is alpha / (alpha + beta) to two decimals: "SFF" ends at 2 and
  // 3, so 2 / 5 = 0.4.
  double alpha, beta, eta;
  const char* status;
};

// The cases pin the status boundaries from both sides: 0.8 is active but 0.77 still probation, and
// 0.5 is probation but 0.4 retired.
TEST(SkillRegistry, TrialsMoveTheEstimateAndStatus) {
  const TrialCase cases[] = {
      {"SSS", 4, 1, 0.8, "active"},
      {"SF", 2, 2, 0.5, "probation"},
      {"SFF", 2, 3, 0.4, "retired"},
      {"FFFFFF", 1, 7, 0.13, "retired"},     // 0.125 rounds half away from zero
      {"FFSSSSSS", 7, 3, 0.7, "probation"},  // a retired skill comes back
      {"FFSSSSSSSSS", 10, 3, 0.77, "probation"},
  };
  for (const auto& c : cases) {
    // Each case trains the same skill name, so it needs its own registry or counts would carry
    // over.
    ManualClock clock;
    SkillRegistry r(clock);
    // Starts as an error so that a case with no outcomes fails the check below instead of reading
    // a missing value.
    Result<BetaSkill> s = Status::Error("no trial");
    for (const char* o = c.outcomes; *o; ++o) s = r.RecordTrial("deploy", *o == 'S');
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->alpha, c.alpha) << c.outcomes;
    EXPECT_EQ(s->beta, c.beta) << c.outcomes;
    // Exact comparison of doubles: the rounding must produce the very double that the two-decimal
    // literal denotes.
    EXPECT_EQ(s->eta, c.eta) << c.outcomes;
    EXPECT_EQ(s->status, c.status) << c.outcomes;
    EXPECT_EQ(s->trials, static_cast<int64_t>(std::string(c.outcomes).size()));
    EXPECT_EQ(s->last_updated, clock.Now());
    EXPECT_EQ(r.Get("deploy")->trials, s->trials);  // the unknown name was created by its trial
  }
}

TEST(SkillRegistry, ReRegisteringKeepsCountsAndWhatIsNotGiven) {
  ManualClock clock;
  SkillRegistry r(clock);
  auto first = r.Register("deploy", std::string("run {x}"), {"GPU"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, "probation");
  EXPECT_EQ(first->eta, 0.5);
  // Registering a new skill leaves the update time at zero, unlike registering an existing one,
  // which stamps it.
  EXPECT_TRUE(IsZeroTime(first->last_updated));
  for (int i = 0; i < 3; ++i) (void)r.RecordTrial("deploy", true);

  // Moves time past the trials' stamp; otherwise the check on last_updated could not tell a new
  // stamp from the old one.
  clock.Advance(std::chrono::seconds(5));
  // No template given: the stored one stays; empty entities keep the stored ones.
  auto again = r.Register("deploy", std::nullopt, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->prompt_template, "run {x}");
  EXPECT_EQ(again->linked_entities, std::vector<std::string>{"GPU"});
  EXPECT_EQ(again->alpha, 4);
  // Three successes give 4 / (4 + 1) = 0.8, and registering again must not reset that to
  // probation.
  EXPECT_EQ(again->status, "active");
  EXPECT_EQ(again->last_updated, clock.Now());
  // A given template, even empty, replaces it.
  again = r.Register("deploy", std::string(), {"Redis"});
  EXPECT_EQ(again->prompt_template, "");
  EXPECT_EQ(again->linked_entities, std::vector<std::string>{"Redis"});
  // An empty template is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(ToJSON(*again).count("prompt_template"), 0u);
}

TEST(SkillRegistry, ListIsOrderedByEtaAndStatsCountStatuses) {
  SkillRegistry r;
  (void)r.RecordTrial("b-low", false);
  (void)r.Register("a-new", std::nullopt, {});
  (void)r.Register("c-new", std::nullopt, {});
  (void)r.RecordTrial("top", true);
  (void)r.RecordTrial("top", true);
  (void)r.RecordTrial("top", true);
  std::vector<std::string> names;
  for (const auto& s : r.List()) names.push_back(s.name);
  // The etas are 0.8, 0.5, 0.5 and 0.33; the tie at 0.5 comes out with a-new first.
  EXPECT_EQ(names, (std::vector<std::string>{"top", "a-new", "c-new", "b-low"}));
  // A single failure retires b-low, as 1 / (1 + 2) rounds to 0.33. Both Redis flags are false
  // because persistence was never enabled here.
  EXPECT_EQ(r.Stats(), (Json{{"active", 1},
                             {"persisted", false},
                             {"probation", 2},
                             {"redis_connected", false},
                             {"retired", 1},
                             {"total", 4}}));
  EXPECT_FALSE(r.Delete("nope").ok());
  EXPECT_EQ(r.Delete("nope").message(), "skill not found: nope");
  EXPECT_TRUE(r.Delete("top").ok());
  EXPECT_FALSE(r.Get("top").has_value());
}

// The list text is what the service's JSON encoder makes of the same records.
TEST(SkillRegistry, ListTextIsTheRecordsEncoded) {
  // The records carry text that encoders treat specially: markup characters, U+2028 and the byte
  // 0xff, which is never valid in UTF-8.
  ManualClock clock;
  SkillRegistry r(clock);
  (void)r.Register("a<&>\u2028", std::string("bad \xff byte {x}"), {"GPU"});
  (void)r.RecordTrial("b", true);
  (void)r.RegisterFromMemory("c", "mem-1", "", {});
  OJson skills = OJson::array();
  // The expected records are built field by field, not with ToJSON, so that the comparison is
  // independent of the code it checks.
  for (const auto& s : r.List()) {
    OJson j;
    j["name"] = s.name;
    j["alpha"] = s.alpha;
    j["beta"] = s.beta;
    j["trials"] = s.trials;
    j["successes"] = s.successes;
    j["eta"] = s.eta;
    j["status"] = s.status;
    j["last_updated"] = FormatRFC3339Nano(s.last_updated);
    // Optional fields appear only when filled; the three records cover both the filled and the
    // empty case of each.
    if (!s.prompt_template.empty()) j["prompt_template"] = s.prompt_template;
    if (!s.linked_memory_ids.empty()) j["linked_memory_ids"] = s.linked_memory_ids;
    if (!s.linked_entities.empty()) j["linked_entities"] = s.linked_entities;
    j["created_at"] = FormatRFC3339Nano(s.created_at);
    skills.push_back(std::move(j));
  }
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(r.ListJSON(false), EncodeJSON(skills));
  OJson wrapped;
  wrapped["count"] = 3;
  wrapped["skills"] = skills;
  EXPECT_EQ(r.ListJSON(true), EncodeJSON(wrapped));
  EXPECT_EQ(EncodeJSON(ToJSON(r.List()[0])), EncodeJSON(skills[0]));
}

// A memory's skill never takes over the skill of another memory: the name gets a suffix.
TEST(SkillRegistry, MemoriesClaimNamesWithoutTakingOthersSkills) {
  SkillRegistry r;
  auto a = r.RegisterFromMemory("deploy", "mem-a", "template a", {"A"});
  ASSERT_TRUE(a.ok());
  (void)r.RecordTrial("deploy", true);
  // The name is already linked to mem-a, so mem-b gets a fresh skill with no trials, and the trial
  // recorded above stays with "deploy".
  auto b = r.RegisterFromMemory("deploy", "mem-b", "template b", {"B"});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->name, "deploy-2");
  EXPECT_EQ(b->linked_memory_ids, std::vector<std::string>{"mem-b"});
  EXPECT_EQ(b->trials, 0);
  auto c = r.RegisterFromMemory("deploy", "mem-c", "template c", {});
  EXPECT_EQ(c->name, "deploy-3");

  // The same memory finds its own skill again: the template is replaced, while trials and entities
  // stay and the memory id is not added twice.
  auto a_again = r.RegisterFromMemory("deploy", "mem-a", "template a2", {});
  EXPECT_EQ(a_again->name, "deploy");
  EXPECT_EQ(a_again->prompt_template, "template a2");
  EXPECT_EQ(a_again->trials, 1);
  EXPECT_EQ(a_again->linked_memory_ids, std::vector<std::string>{"mem-a"});
  EXPECT_EQ(a_again->linked_entities, std::vector<std::string>{"A"});
  EXPECT_TRUE(r.IsLinked("mem-b"));
  EXPECT_FALSE(r.IsLinked("mem-z"));

  // A skill registered by hand, linked to no memory, is the memory's to take.
  (void)r.Register("manual", std::string("hand"), {});
  auto m = r.RegisterFromMemory("manual", "mem-d", "from memory", {});
  EXPECT_EQ(m->name, "manual");
  EXPECT_EQ(m->linked_memory_ids, std::vector<std::string>{"mem-d"});
}

TEST(SkillRegistry, NamesThatCannotBeRouteKeysAreRefused) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "name required"},
      {"a/b", "invalid skill name: \"/\" is not allowed"},
      {"line\nbreak", "invalid skill name: control characters are not allowed"},
      {"stats", "invalid skill name: \"stats\" is reserved"},
      {"bayes", "invalid skill name: \"bayes\" is reserved"},
      {std::string(kMaxNameBytes + 1, 'x'), "invalid skill name: longer than 128 bytes"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(CheckSkillName(name).message(), want) << name;
  // The limit is inclusive: exactly kMaxNameBytes bytes still pass.
  EXPECT_TRUE(CheckSkillName(std::string(kMaxNameBytes, 'x')).ok());
  EXPECT_TRUE(CheckSkillName("部署 GPU?").ok());
}

// Counts below 1 are raised to 1 and eta is worked out from the result: alpha -3 and beta 2 give 1
// / (1 + 2), or 0.33. Unclamped zeros would divide 0 by 0.
TEST(SkillRegistry, DamagedSavedSkillsLoadClamped) {
  const std::pair<const char*, double> cases[] = {
      {R"({"name":"x","alpha":0,"beta":0,"status":"bogus"})", 0.5},
      {R"({"name":"x","alpha":-3,"beta":2,"trials":-1,"successes":4})", 0.33},
      {R"({"name":"x","alpha":4,"beta":1,"status":"active"})", 0.8},
  };
  for (const auto& [text, eta] : cases) {
    auto s = SkillFromJSON(Json::parse(text));
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_TRUE(std::isfinite(s->eta)) << text;
    EXPECT_EQ(s->eta, eta) << text;
    EXPECT_GE(s->alpha, 1) << text;
    EXPECT_GE(s->trials, 0) << text;
    EXPECT_LE(s->successes, s->trials) << text;
    EXPECT_TRUE(s->status == "active" || s->status == "probation" || s->status == "retired");
  }
  // A count of the wrong type is not clamped; this record is refused.
  EXPECT_FALSE(SkillFromJSON(Json::parse(R"({"alpha":"many"})")).ok());
}

class SkillRegistryRedis : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use client_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    client_ = server_.Client();
    ASSERT_NE(client_, nullptr);
  }
  // Declared before client_, so the client is destroyed first, while the server object still
  // exists.
  redis::testing::RedisServer server_;
  std::unique_ptr<redis::RedisClient> client_;
};

TEST_F(SkillRegistryRedis, SkillsSurviveARestartThroughTheHash) {
  {
    // The scope ends the first registry, so whatever the second one knows must come from Redis.
    SkillRegistry r;
    r.EnableRedisPersistence(client_.get());
    EXPECT_EQ(r.Stats()["persisted"], true);
    EXPECT_EQ(r.Stats()["redis_connected"], true);
    (void)r.Register("deploy", std::string("run {x}"), {"GPU"});
    for (int i = 0; i < 3; ++i) (void)r.RecordTrial("deploy", true);
    (void)r.RecordTrial("gone", false);
    ASSERT_TRUE(r.Delete("gone").ok());
  }
  auto hash = client_->HGetAll(redis::kSkillsKey);
  ASSERT_TRUE(hash.ok());
  // Only "deploy" is left, so Delete removed the saved field as well as the record in memory.
  EXPECT_EQ(hash->size(), 1u);
  const int64_t ttl = client_->Do({"TTL", redis::kSkillsKey})->integer;
  // The hash expires after 90 days (90 × 86400 = 7776000 seconds); the minute of slack allows for
  // time passed since the last write.
  EXPECT_GT(ttl, 7776000 - 60);
  EXPECT_LE(ttl, 7776000);
  // A damaged record and one with impossible counts among the saved skills.
  ASSERT_TRUE(client_->HSet(redis::kSkillsKey, "broken", "{not json").ok());
  ASSERT_TRUE(
      client_->HSet(redis::kSkillsKey, "zero", R"({"name":"zero","alpha":0,"beta":0})").ok());

  SkillRegistry again;
  // Enabling persistence also loads the saved skills, which is why Get finds them straight away.
  again.EnableRedisPersistence(client_.get());
  auto deploy = again.Get("deploy");
  ASSERT_TRUE(deploy.has_value());
  EXPECT_EQ(deploy->alpha, 4);
  EXPECT_EQ(deploy->status, "active");
  EXPECT_EQ(deploy->prompt_template, "run {x}");
  // The unreadable record is skipped without stopping the others from loading, so the total below
  // is 2: deploy and zero.
  EXPECT_FALSE(again.Get("broken").has_value());
  EXPECT_EQ(again.Get("zero")->eta, 0.5);
  EXPECT_EQ(again.Stats()["total"], 2);
}

}  // namespace
}  // namespace tamri::skills
