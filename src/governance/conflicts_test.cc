/*
 * Checks how contradicting texts are detected and how the resulting conflicts are tracked. The
 * table tests cover the free functions that judge a pair of texts, split text into words and pick
 * a shared entity; Scan then compares one new text with a list of stored memories. The detector
 * tests follow conflicts through adding, resolving and eviction, with an observer recording the
 * pending count as it changes.
 */
#include "governance/conflicts.h"

#include <gtest/gtest.h>

#include <set>

#include "common/text.h"

namespace tamri::governance {
namespace {

TEST(IsContradiction, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Redis 支持集群", "Redis 不支持集群", true},
      {"the service is running", "the service is not running", true},
      {"the service is not running", "the service is not running", false},  // same negation
      {"Redis 不支持集群", "Redis 不支持集群", false},
      {"", "", false},
      {"the node is up", "the node is up", false},         // both "negated" by node
      {"the server is up", "the node is up", true},        // "node" contains "no"
      {"apples are red", "bananas are not yellow today", false},  // 1 of 5 shared
      {"端口是8080", "端口不是8080", true},
      {"", "not", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContradiction(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(SplitWordsCN, Table) {
  EXPECT_EQ(SplitWordsCN("The  Service\tRuns"),
            (std::vector<std::string>{"the", "service", "runs"}));
  // With Chinese characters in the text the expected split is one character per word, so "Redis"
  // falls apart into five lower-case letters, and the space and "!" disappear.
  EXPECT_EQ(SplitWordsCN("Redis 不支持!"),
            (std::vector<std::string>{"r", "e", "d", "i", "s", "不", "支", "持"}));
  EXPECT_TRUE(SplitWordsCN("").empty());
}

TEST(SharedEntity, Table) {
  EXPECT_EQ(SharedEntity("Redis 支持集群", "Redis 不支持集群"), "Redis");
  // Both texts also share "Nginx"; the expected answer is the entity that comes first.
  EXPECT_EQ(SharedEntity("服务器 uses Nginx", "服务器 does not use Nginx"), "服务器");
  EXPECT_EQ(SharedEntity("the service is running", "the service is not running"), "");
  // The match is case-sensitive: "Docker" and "docker" do not count as one entity.
  EXPECT_EQ(SharedEntity("Docker runs", "docker stopped"), "");
}

TEST(Scan, OneConflictPerSharedEntityThatContradicts) {
  std::vector<Json> existing = {
      Json{{"content", "Redis 不支持集群"}, {"entities", {"Redis", "集群", 3}}},
      Json{{"content", "Redis 不支持集群"}},  // no entities: nothing to compare
      Json{{"entities", {"Redis"}}},         // no content: skipped
      Json{{"content", "Redis 支持集群"}, {"entities", {"Redis"}}},  // agrees
  };
  // Only the first memory both contradicts the new text and lists entities. It shares "Redis" and
  // "集群", which gives two conflicts; "Lua" matches nothing, and the number 3 among its entities
  // must be tolerated.
  auto got = Scan("Redis 支持集群", {"Redis", "集群", "Lua"}, existing, TimePoint{});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].entity, "Redis");
  EXPECT_EQ(got[1].entity, "集群");
  // Scan leaves the id empty, unlike AddPending below, whose result carries a generated one.
  EXPECT_EQ(got[0].id, "");
  EXPECT_EQ(got[0].strategy, "ask_user");
  EXPECT_EQ(got[0].status, "pending");
  EXPECT_EQ(got[0].type, "fact_conflict");
}

TEST(ConflictDetector, PendingListResolveAndFlow) {
  ManualClock clock;
  ConflictDetector d(clock);
  std::vector<int64_t> gauge;
  d.SetPendingObserver([&](int64_t n) { gauge.push_back(n); });

  Conflict a = d.AddPending("Redis 支持集群", "Redis 不支持集群");
  EXPECT_TRUE(StartsWith(a.id, "conflict_"));
  EXPECT_EQ(a.entity, "Redis");
  Conflict b = d.AddPending("x is on", "x is not on");
  EXPECT_NE(a.id, b.id);
  Conflict latest;
  latest.id = "c-latest";
  latest.strategy = "latest_wins";
  d.Add(latest);
  EXPECT_EQ(d.ListActive().size(), 3u);

  EXPECT_TRUE(d.Resolve(a.id, "keep_new", "").ok());
  // Resolving an unknown id succeeds and changes nothing, so the observer must stay silent here.
  EXPECT_TRUE(d.Resolve("no-such-id", "x", "").ok());
  EXPECT_EQ(d.PendingCount(), 2);

  int resolved = 0;
  EXPECT_TRUE(RunConflictFlow(d, [&] { ++resolved; }).ok());
  EXPECT_EQ(resolved, 2);
  EXPECT_TRUE(d.ListActive().empty());
  // The three adds report 1, 2, 3, the one effective Resolve reports 2, and the flow reports 1 and
  // 0 as it settles the remaining two.
  EXPECT_EQ(gauge, (std::vector<int64_t>{1, 2, 3, 2, 1, 0}));
}

TEST(ConflictDetector, UnresolvedConflictsAreBounded) {
  ManualClock clock;
  ConflictDetector d(clock);
  const size_t extra = 3;
  std::vector<std::string> ids;
  for (size_t i = 0; i < ConflictDetector::kMaxPending + extra; ++i) {
    // The same two texts are used each time, so this also shows that repeated conflicts are stored
    // separately and not merged.
    ids.push_back(d.AddPending("x is on", "x is not on").id);
  }
  EXPECT_EQ(d.PendingCount(), static_cast<int64_t>(ConflictDetector::kMaxPending));
  std::set<std::string> listed;
  for (const auto& c : d.ListActive()) listed.insert(c.id);
  for (size_t i = 0; i < extra; ++i) EXPECT_FALSE(listed.count(ids[i])) << "oldest kept: " << i;
  EXPECT_TRUE(listed.count(ids.back()));
}

TEST(ConflictJSON, FieldOrder) {
  Conflict c;
  c.id = "conflict_1";
  c.created_at = FromUnixSeconds(0);
  std::string s = EncodeJSON(ToJSON(c));
  EXPECT_LT(s.find("\"id\""), s.find("\"type\""));
  EXPECT_LT(s.find("\"status\""), s.find("\"created_at\""));
}

}  // namespace
}  // namespace tamri::governance
