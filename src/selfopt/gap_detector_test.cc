/*
 * Drives the gap detector through misses, hits, closes, scans and a restart, then compares its
 * listed gaps, the dashboard counters and the notices with what each step should cause. The topic
 * classifier is checked alone against a table; the detector tests replace it with fixed lambdas,
 * so they need no store and no embeddings. One fixture holds the clock, the dashboard and the
 * notice lists that its detectors share. The Redis fixture builds on it with a test server and
 * reads that server's own statistics to count round trips.
 */
#include "selfopt/gap_detector.h"

#include <gtest/gtest.h>

#include <chrono>

#include "redis/keys.h"
#include "redis/redis_test_server.h"

namespace tamri::selfopt {
namespace {

// Several rows turn on kMinGapSimilarity (0.5). In the row with two close fragments the third, at
// 0.1, drops out, and two are too few for "D". In the last row 0.3 is skipped although its quality
// is 0.95, so the neighbour at 0.6 with quality 0.8 gives "B".
TEST(ClassifyGap, Table) {
  struct Case {
    const char* name;
    std::vector<GapNeighbour> nearest;
    const char* want;
  } cases[] = {
      {"nothing stored", {}, "A"},
      {"close and of high quality", {{0.9, 0.9}}, "C"},
      {"close, good quality", {{0.9, 0.8}}, "B"},
      {"fragments", {{0.8, 0.6}, {0.7, 0.55}, {0.7, 0.65}}, "D"},
      {"fragments, only two close", {{0.8, 0.6}, {0.7, 0.55}, {0.1, 0.65}}, "A"},
      {"unrelated high quality is no recall failure", {{0.2, 0.95}}, "A"},
      {"the nearest close one decides", {{0.3, 0.95}, {0.6, 0.8}}, "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyGap(c.nearest), c.want) << c.name;
}

class GapDetectorTest : public ::testing::Test {
 protected:
  // Every topic is typed "C" and at most 3 gaps are kept, so a test can reach the gap bound with a
  // few topics. The detector points into the fixture and must not outlive it.
  std::unique_ptr<GapDetector> Make(size_t max_topics = GapDetector::kDefaultMaxTopics) {
    auto d = std::make_unique<GapDetector>([](const std::string&) { return std::string("C"); },
                                           &dash_, clock_, max_topics, 3);
    GapNotices n;
    n.opened = [this](const Gap& g) { opened_.push_back(g.topic); };
    n.filled = [this](const Gap& g) { filled_.push_back(g.topic); };
    d->SetNotices(std::move(n));
    return d;
  }
  ManualClock clock_;
  Dashboard dash_;
  std::vector<std::string> opened_, filled_;
};

TEST_F(GapDetectorTest, OpensAtTheThirdMissAndClosesOnAHitOfTheSameTopic) {
  auto d = Make();
  const std::string topic = GapTopic("gpu driver", "hermes-main");
  EXPECT_FALSE(d->RecordMiss(topic));
  EXPECT_FALSE(d->RecordMiss(topic));
  auto gap = d->RecordMiss(topic);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->type, "C");
  EXPECT_EQ(gap->miss_count, 3);
  EXPECT_FALSE(d->RecordMiss(topic));  // opened once
  EXPECT_EQ(opened_, std::vector<std::string>{topic});

  d->RecordHit("gpu driver");  // another key: nothing changes
  EXPECT_FALSE(d->List()[0].closed);
  d->RecordHit(topic);
  EXPECT_TRUE(d->List()[0].closed);
  // The cleared count matters for the end of the test: its three misses reach the threshold again,
  // so their empty results show that the closed gap, not a low count, prevents a second opening.
  EXPECT_EQ(d->Misses(topic), 0);

  // Each open-to-closed change counts once, however it is asked for again.
  EXPECT_FALSE(d->Close(topic));
  d->RecordHit(topic);
  EXPECT_FALSE(d->Close("never seen"));
  auto c = dash_.Counters();
  EXPECT_EQ(c.total_gaps, 1);
  EXPECT_EQ(c.closed_gaps, 1);
  EXPECT_EQ(filled_, std::vector<std::string>{topic});
  // A closed gap is not reopened.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d->RecordMiss(topic));
}

TEST_F(GapDetectorTest, TopicsAndGapsAreBoundedOldestMissFirstOut) {
  auto d = Make(/*max_topics=*/2);
  d->RecordMiss("a");
  d->RecordMiss("b");
  d->RecordMiss("a");  // "b" is now the longest unmissed
  d->RecordMiss("c");
  EXPECT_EQ(d->Misses("a"), 2);
  EXPECT_EQ(d->Misses("b"), 0);
  EXPECT_EQ(d->Misses("c"), 1);
  // One byte over the limit: the topic is refused.
  EXPECT_FALSE(d->RecordMiss(std::string(GapDetector::kMaxTopicBytes + 1, 'x')));

  // At most three gaps: the first opened goes.
  for (const char* t : {"g1", "g2", "g3", "g4"}) {
    // The three misses come in a row because only two topics are tracked; taken in turns, the four
    // would evict each other before any reached 3.
    for (int i = 0; i < 3; ++i) d->RecordMiss(t);
  }
  std::vector<std::string> topics;
  for (const auto& g : d->List()) topics.push_back(g.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"g2", "g3", "g4"}));
}

TEST_F(GapDetectorTest, ScanClosesStaleAndRepairableGaps) {
  // Built without Make because the scan needs two gap types side by side.
  auto d = std::make_unique<GapDetector>(
      [](const std::string& t) { return std::string(t == "数据库" ? "B" : "A"); }, &dash_, clock_);
  for (int i = 0; i < 3; ++i) {
    d->RecordMiss("数据库");
    d->RecordMiss("unknown thing");
  }
  // One day is well under kStaleAfter, so only a successful repair could close a gap here.
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(d->Scan(), 0);  // no synonym; "A" needs the owner
  // The gaps are now 24 + 168 = 192 hours old, past the 168 of kStaleAfter.
  clock_.Advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(d->Scan(), 2);  // both stale
  EXPECT_EQ(dash_.Counters().closed_gaps, 2);
  EXPECT_EQ(d->RouteRepair(Gap{"Linux 操作系统版本", "B"}), "auto_fixed");
  EXPECT_EQ(d->RouteRepair(Gap{"the cost of it", "B"}), "auto_fixed");  // "os" in "cost"
}

class GapRedisTest : public GapDetectorTest {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use client_ without a
  // check.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    client_ = server_.Client();
    ASSERT_NE(client_, nullptr);
  }
  // Commands the server ran that came from this process (EVAL counts once).
  int64_t Evals() {
    auto info = client_->Do({"INFO", "commandstats"});
    if (!info.ok()) return -1;
    // The server lists a command only once it has been called, so a missing entry means 0 calls.
    auto p = info->text.find("cmdstat_eval:calls=");
    if (p == std::string::npos) return 0;
    // 19 is the length of the searched prefix; stoll stops at the comma after the number.
    return std::stoll(info->text.substr(p + 19));
  }
  redis::testing::RedisServer server_;
  std::unique_ptr<redis::RedisClient> client_;
};

TEST_F(GapRedisTest, EachChangeIsOneRoundTripAndSurvivesARestart) {
  {
    // The scope destroys the first detector, so what the second one knows can only have come from
    // Redis.
    auto d = Make();
    d->EnableRedisPersistence(client_.get());
    d->RecordMiss("kept");
    d->RecordMiss("cleared");
    d->RecordMiss("cleared");
    for (int i = 0; i < 3; ++i) d->RecordMiss("gap");
    const int64_t before = Evals();
    d->RecordMiss("kept");
    EXPECT_EQ(Evals(), before + 1);
    d->RecordHit("cleared");
    EXPECT_EQ(Evals(), before + 2);
    d->RecordHit("untracked");  // nothing to write
    EXPECT_EQ(Evals(), before + 2);
    d->Close("gap");
  }
  auto fields = client_->HGetAll(redis::kGapMissesKey);
  ASSERT_TRUE(fields.ok());
  EXPECT_FALSE(fields->contains("cleared"));
  auto ttl = client_->Do({"TTL", redis::kGapsKey});
  ASSERT_TRUE(ttl.ok());
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // both that the table exists and that it expires.
  EXPECT_GT(ttl->integer, 0);

  auto d = Make();
  d->EnableRedisPersistence(client_.get());
  EXPECT_EQ(d->Misses("kept"), 2);
  EXPECT_EQ(d->Misses("cleared"), 0);
  // Closing by hand leaves the miss count in place, unlike a hit, which removes it.
  EXPECT_EQ(d->Misses("gap"), 3);
  auto gaps = d->List();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].topic, "gap");
  EXPECT_TRUE(gaps[0].closed);
  // The clock has not moved during this test, so Now() is still the time the gap was opened.
  EXPECT_EQ(gaps[0].created_at, clock_.Now());
}

}  // namespace
}  // namespace tamri::selfopt
