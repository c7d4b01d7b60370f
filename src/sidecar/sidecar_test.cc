#include "sidecar/sidecar.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "ipc/socket.h"
#include "store/sidecar_protocol.h"
#include "tests/support/support.h"

namespace tamri::sidecar {
namespace {

using namespace std::chrono_literals;
namespace proto = store::sidecar_protocol;

// The payload is JSON text inside a string, so it needs a second parse. A reply without one
// becomes JSON null, whose size is 0, and the size checks in the tests then fail instead of the
// parse throwing.
Json Report(const Json& reply) { return Json::parse(reply.value("report_json", "null")); }

// A unit vector along dimension i, which must be below kVectorDim. The same axis has cosine 1 with
// itself and 0 with another axis, so expected rankings need no calculation.
std::vector<float> Axis(int i) {
  std::vector<float> v(store::kVectorDim, 0.0f);
  v[i] = 1;
  return v;
}

// Goes through a MemoryRecord so the row has the protocol's own fields. Tests then overwrite
// single keys of the returned object to set up their case.
Json Row(const std::string& id, const std::string& ns, const std::vector<float>& v) {
  store::MemoryRecord m;
  m.id = id;
  m.ns = ns;
  m.content = "content of " + id;
  m.category = "general";
  m.quality_score = 0.9;
  m.vector = v;
  return proto::MemoryRow(m);
}

// The rows travel as JSON text in "records", not as a nested array.
Json InsertReq(const Json& rows) {
  return Json{{"type", proto::kInsert}, {"table", "memories"}, {"records", rows.dump()}};
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(Options{}); }
  void Open(Options o) {
    sc_.reset();
    if (o.data_dir.empty()) o.data_dir = dir_.Join("data");
    auto s = Sidecar::Open(o);
    ASSERT_TRUE(s.ok()) << s.message();
    sc_ = std::move(s).value();
    sc_->WaitAnnReady();
  }
  // A sidecar of its own data directory (`name` and the row count) whose consolidation runs
  // take neighbours from the approximate index from `exact_rows` rows on.
  void OpenForConsolidation(size_t exact_rows, const std::string& name) {
    Options o;
    o.consolidation_exact_rows = exact_rows;
    o.data_dir = dir_.Join(name + std::to_string(exact_rows));
    Open(o);
  }
  Json Ok(const Json& req) {
    Json r = sc_->Handle(req);
    EXPECT_EQ(r["status"], "ok") << req.dump().substr(0, 200) << " -> " << r.dump();
    return r;
  }

  // Declared before sc_, so it is destroyed after it and the directory outlives the sidecar using
  // it.
  testing::TempDir dir_;
  std::unique_ptr<Sidecar> sc_;
};

TEST_F(SidecarTest, BadRequestsGetErrorReplies) {
  // The target of the update cases below, and the row that must still be there at the end.
  Ok(InsertReq(Json::array({Row("m", "a-main", Axis(1))})));
  struct Case {
    Json req;
    std::string detail;
  };
  // Each detail is only a fragment of the expected message. Vector lengths miss 1024 from both
  // sides, with 3 values on insert and 1025 on search. Values in "fields" are literals, so core
  // without single quotes is refused, and +1 is refused for a column that is not a counter.
  const std::vector<Case> cases = {
      {Json{{"type", "lancedb_nope"}}, "unknown request type \"lancedb_nope\""},
      {Json{{"kind", "x"}}, "request has no \"type\""},
      {Json{{"task", "full"}, {"epsilon", -1}}, "epsilon must be a positive number"},
      {Json{{"task", "full"}, {"min_points", 1.5}}, "min_points"},
      {InsertReq(Json::array({Row("s", "a-main", std::vector<float>(3, 1.0f))})),
       "vector of 3 values, want 1024"},
      {Json{{"type", proto::kInsert}, {"table", "memories"}, {"records", "{}"}},
       "records: want a JSON array"},
      {Json{{"type", proto::kSearch}, {"vector", std::vector<float>(1025, 1.0f)}, {"top_k", 5}},
       "vector of 1025 values"},
      {Json{{"type", proto::kSearch}, {"vector", "x"}, {"top_k", 5}}, "vector"},
      {Json{{"type", proto::kUpdate},
            {"id", "m"},
            {"fields",
             "[{\"column\":\"vector\","
             "\"value\":\"'x'\"}]"}},
       "column \"vector\" is read-only"},
      {Json{{"type", proto::kUpdate},
            {"id", "m"},
            {"fields",
             "[{\"column\":\"tier\","
             "\"value\":\"core\"}]"}},
       "bad value literal"},
      {Json{{"type", proto::kUpdate},
            {"id", "m"},
            {"fields",
             "[{\"column\":\"x;drop\","
             "\"value\":\"1\"}]"}},
       "invalid column name"},
      {Json{{"type", proto::kUpdateMany}, {"ids", "m"}, {"fields", "[]"}}, "ids"},
      {Json{{"type", proto::kUpdateMany},
            {"ids", {"m"}},
            {"fields", "[{\"column\":\"tier\",\"value\":\"+1\"}]"}},
       "column \"tier\" cannot be incremented"},
      {Json{{"type", proto::kEpisodeState}, {"id", "ep_1"}, {"state", "lost"}},
       "unknown episode state"},
  };
  for (const auto& c : cases) {
    Json r = sc_->Handle(c.req);
    EXPECT_EQ(r["status"], "error") << c.req.dump().substr(0, 120);
    EXPECT_NE(r.value("error_detail", "").find(c.detail), std::string::npos)
        << r.dump() << " want " << c.detail;
  }
  // Nothing stored was lost.
  Json hits = Report(Ok(Json{{"type", proto::kSearch}, {"vector", Axis(1)}, {"top_k", 5}}));
  // With top_k 5 there was room for more, so a single hit also shows that the refused insert of
  // "s" left no row behind.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "m");
}

// Search rows are written straight from the columns and read back by the flat reader: every
// field survives both, awkward text included, exactly as the full parser reads it.
TEST_F(SidecarTest, SearchRowsReadBackWhole) {
  Json row = Row("m\"1", "a-main", Axis(1));
  // The NUL is appended as a separate string because one inside the literal would end the text
  // there.
  row["content"] = "quote \" back \\ <tag> & é 日本 😀 tab\t nl\n nul" + std::string(1, '\0');
  row["agent_id"] = "agent";
  row["importance"] = 0.625;
  row["recall_count"] = 3;
  row["useful_count"] = 2;
  row["not_useful_count"] = 1;
  row["version"] = 4;
  row["volatile_flag"] = true;
  row["derived_from"] = "ep_1";
  row["source"] = "distill";
  row["tier"] = "core";
  row["freshness"] = "verified";
  row["last_recalled_at"] = "2026-03-01T11:00:00Z";
  row["created_at"] = "2026-02-01T10:00:00Z";
  Ok(InsertReq(Json::array({row})));
  const Json reply = Ok(Json{{"type", proto::kSearch}, {"vector", Axis(1)}, {"top_k", 5}});
  // A reference into reply, which has to stay alive while text is in use.
  const std::string& text = reply["report_json"].get_ref<const std::string&>();
  auto flat = proto::MemoryRowsFromText(text);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 1u);
  const Json full = Json::parse(text);
  // Search rows carry no vector, so it leaves the expected row before the comparison.
  row.erase("vector");
  row["updated_at"] = full[0]["updated_at"];  // the insert's time
  // Both readings are turned back into protocol rows, so one comparison of whole objects covers
  // every field at once.
  EXPECT_EQ(proto::MemoryRow((*flat)[0]), row);
  EXPECT_EQ(proto::MemoryRow(proto::MemoryFromRow(full[0])), row);
}

// Three planted topics of near-identical memories and some unrelated ones: three clusters and
// the rest noise, found exactly (few rows) and through the approximate index (many rows).
TEST_F(SidecarTest, ConsolidationFindsPlantedClusters) {
  for (size_t exact_rows : {size_t{20000}, size_t{1}}) {
    SCOPED_TRACE(exact_rows);
    OpenForConsolidation(exact_rows, "data");
    EXPECT_EQ(sc_->Handle(Json{{"task", "full"}})["error_detail"], "no data");
    Json rows = Json::array();
    for (int topic = 0; topic < 3; ++topic) {
      for (int k = 0; k < 6; ++k) {
        std::vector<float> v = Axis(topic * 10);
        v[topic * 10 + 1 + k] = 0.15f;  // a little of its own
        Json row = Row("t" + std::to_string(topic) + "-" + std::to_string(k), "a-main", v);
        row["created_at"] = "2025-01-01T00:00:00Z";
        rows.push_back(row);
      }
    }
    for (int k = 0; k < 4; ++k)
      rows.push_back(Row("noise" + std::to_string(k), "b-main", Axis(500 + k)));
    rows[0]["not_useful_count"] = 3;  // rated useless: counted as a hallucination
    rows[1]["content"] = "ok";        // nothing worth keeping
    rows[2]["category"] = "";
    Ok(InsertReq(rows));
    Json reply = Ok(Json{{"task", "cluster_only"},
                         {"lancedb_path", "/nonexistent/lancedb"},
                         {"sqlite_path", "/nonexistent/graph.db"},
                         {"epsilon", 1.0},
                         {"min_points", 3}});
    const std::string text = reply["report_json"];
    EXPECT_NE(text.find("\"clusters_found\":3,"), std::string::npos) << text;  // an integer
    Json report = Json::parse(text);
    EXPECT_EQ(report["mode"], "cluster_only");
    EXPECT_EQ(report["noise_points"], 4);
    EXPECT_EQ(report["quality"],
              (Json{{"score", 0.9091}, {"low_info", 1}, {"total", 22}, {"hallucinations", 1}}));
    // Nothing recalled in the last week: every memory's use has ended, over at least a day each.
    ASSERT_TRUE(report["decay_rates"].contains("general"));
    EXPECT_GT(report["decay_rates"]["general"].get<double>(), 0.0);
    EXPECT_LE(report["decay_rates"]["general"].get<double>(), 1.0);
  }
}

// Two families of memories whose pairwise cosines sit just inside and just outside the cluster
// radius's bound, closer to it than the approximate index's error: the neighbour lists taken
// from the index give the exact path's clusters.
TEST_F(SidecarTest, ConsolidationNearTheRadiusMatchesTheExactPath) {
  const double epsilon = 0.4, bound = 1.0 - epsilon * epsilon / 2.0;
  // Rows of a Sylvester-Hadamard matrix: dense and exactly orthogonal.
  auto hadamard = [](size_t row) {
    std::vector<double> h(store::kVectorDim);
    for (size_t j = 0; j < h.size(); ++j) h[j] = std::popcount(row & j) % 2 ? -1.0 : 1.0;
    return h;
  };
  // A shared direction per family, orthogonal to every row's own one.
  auto shared = [&](size_t first) {
    std::vector<double> g(store::kVectorDim, 0.0);
    std::mt19937 rng(static_cast<unsigned>(first));
    for (size_t r = first; r < first + 300; ++r) {
      const double sign = rng() % 2 ? 1.0 : -1.0;
      const auto h = hadamard(r);
      for (size_t j = 0; j < g.size(); ++j) g[j] += sign * h[j];
    }
    return g;
  };
  Json rows = Json::array();
  // Pairwise cosine c within a family: √c × shared + √(1 − c) × own, both of unit length.
  auto family = [&](const std::string& name, double c, size_t first_shared, size_t first_own) {
    std::vector<double> g = shared(first_shared);
    double gn = 0;
    for (double x : g) gn += x * x;
    for (size_t k = 0; k < 6; ++k) {
      const auto h = hadamard(first_own + k);
      std::vector<float> v(store::kVectorDim);
      for (size_t j = 0; j < v.size(); ++j) {
        v[j] = static_cast<float>(std::sqrt(c) * g[j] / std::sqrt(gn) +
                                  std::sqrt(1.0 - c) * h[j] / 32.0);
      }
      rows.push_back(Row(name + std::to_string(k), "a-main", v));
    }
  };
  family("inside", bound + 0.003, 200, 1);
  family("outside", bound - 0.003, 600, 7);
  for (size_t exact_rows : {size_t{20000}, size_t{1}}) {
    SCOPED_TRACE(exact_rows);
    OpenForConsolidation(exact_rows, "near");
    Ok(InsertReq(rows));
    Json report = Json::parse(
        Ok(Json{{"task", "cluster_only"}, {"epsilon", epsilon}, {"min_points", 6}})["report_json"]
            .get<std::string>());
    EXPECT_EQ(report["clusters_found"], 1);
    EXPECT_EQ(report["noise_points"], 6);
  }
}

TEST_F(SidecarTest, UpdateLiteralsAndIncrements) {
  Ok(InsertReq(Json::array({Row("m", "a-main", Axis(1))})));
  // Single quotes mark a string and a doubled quote inside stands for one, so 'it''s verified' is
  // stored as it's verified. A value of +1 adds to the stored count, while the others replace what
  // is there.
  const Json fields = Json::array({
      Json{{"column", "recall_count"}, {"value", "+1"}},
      Json{{"column", "last_recalled_at"}, {"value", "'2026-01-02T03:04:05Z'"}},
      Json{{"column", "freshness"}, {"value", "'it''s verified'"}},
      Json{{"column", "volatile_flag"}, {"value", "true"}},
      Json{{"column", "importance"}, {"value", "0.500000"}},
  });
  for (int i = 0; i < 3; ++i) {
    Ok(Json{
        {"type", proto::kUpdate}, {"table", "memories"}, {"id", "m"}, {"fields", fields.dump()}});
  }
  // Many ids in one request, each counted (an id twice is counted twice, an unknown one skipped):
  // a recall's counts in one transaction, any other fields one id at a time.
  const Json recalled = Json::array({
      Json{{"column", "recall_count"}, {"value", "+1"}},
      Json{{"column", "last_recalled_at"}, {"value", "'2026-01-02T03:04:05Z'"}},
      Json{{"column", "freshness"}, {"value", "'it''s verified'"}},
  });
  const Json useful = Json::array({Json{{"column", "useful_count"}, {"value", "+1"}}});
  for (const Json& f : {recalled, useful}) {
    Ok(Json{{"type", proto::kUpdateMany},
            {"table", "memories"},
            {"ids", {"m", "m", "gone"}},
            {"fields", f.dump()}});
  }
  Json hits = Report(Ok(Json{{"type", proto::kSearch}, {"vector", Axis(1)}, {"top_k", 1}}));
  ASSERT_EQ(hits.size(), 1u);
  // Three single updates give 3, and the request naming "m" twice adds 2.
  EXPECT_EQ(hits[0]["recall_count"], 5);
  EXPECT_EQ(hits[0]["useful_count"], 2);
  EXPECT_EQ(hits[0]["last_recalled_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(hits[0]["freshness"], "it's verified");
  EXPECT_EQ(hits[0]["volatile_flag"], true);
  EXPECT_EQ(hits[0]["importance"], 0.5);
  // Another table is left alone.
  Ok(Json{{"type", proto::kUpdate}, {"table", "episodes"}, {"id", "m"}, {"fields", "[]"}});
}

// Over the socket: a malformed request, an oversized announcement and a client that leaves
// mid-frame each cost one connection; the next one is served.
TEST_F(SidecarTest, SurvivesHostileConnections) {
  Options o;
  o.max_frame = 4096;
  o.io_timeout = 2s;
  Open(o);
  const std::string path = dir_.Join("s.sock");
  // Serve gets only the raw descriptor, so the listener must stay alive until the server thread
  // has been joined.
  auto listener = ipc::Listen(path);
  ASSERT_TRUE(listener.ok());
  std::thread server([&] { sc_->Serve(listener->get()); });

  // Sends the bytes exactly as given, so a test can break the framing. The wait for a reply is
  // longer than the server's own 2 s bound.
  auto raw = [&](const std::string& bytes, bool want_reply) {
    auto fd = ipc::Dial(path, ipc::After(2s));
    EXPECT_TRUE(fd.ok());
    EXPECT_TRUE(ipc::WriteAll(fd->get(), bytes, ipc::After(2s)).ok());
    if (!want_reply) return Json();
    auto r = ipc::ReadJSONFrame(fd->get(), 1 << 20, ipc::After(5s));
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : Json();
  };
  // Builds a frame as a 4-byte length, highest byte first, then the body. The 9 bytes of "{not
  // json" are announced as 00 00 00 09.
  auto frame = [](const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           body;
  };
  Json r = raw(frame("{not json"), true);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error_detail"], "invalid JSON");
  // Announces 2147483647 bytes and sends none of them. The reply must come from the length alone,
  // before a body is read or waited for.
  r = raw(std::string("\x7f\xff\xff\xff", 4), true);
  EXPECT_NE(r.value("error_detail", "").find("exceeds the limit of 4096 bytes"), std::string::npos);
  // Nine bytes are the whole length prefix and only 5 of the 24 body bytes it announces.
  raw(frame("{\"type\":\"lancedb_stats\"}").substr(0, 9), false);  // leaves mid-frame

  ipc::CallOptions co;
  auto stats = ipc::Call(path, Json{{"type", proto::kStats}}, co);
  ASSERT_TRUE(stats.ok()) << stats.message();
  EXPECT_EQ((*stats)["status"], "ok");
  EXPECT_EQ(Report(*stats)["total_memories"], 0);

  // Must come before the join, as Serve returns only once it is told to stop.
  sc_->Stop();
  server.join();
}

// The AVX2 digit product equals the plain loop, and the similarity of a query and a point (or
// of two points) stays close to the cosine.
TEST(AnnPoints, KernelMatchesThePlainLoopAndTheCosine) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  const bool avx2 = __builtin_cpu_supports("avx2");
  // Dimensions with and without padding after the last whole step.
  for (size_t dim : {size_t{1024}, size_t{100}, size_t{7}}) {
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 20; ++i) {
      std::vector<float> v(dim);
      for (auto& x : v) x = g(rng);
      vs.push_back(v);
    }
    vs.emplace_back(dim, -1.0f);  // every code at -127, every digit at -7
    std::vector<float> sparse(dim, 0.0f);
    sparse[dim - 1] = 3.0f;  // only the last value, in the last step
    sparse[0] = -0.5f;
    vs.push_back(sparse);
    const size_t bytes = PointBytes(dim);
    double worst = 0;
    for (const auto& a : vs) {
      const QueryCodes qa = EncodeQuery(a);
      std::vector<uint8_t> pa(bytes);
      const float sa = EncodePoint(a, pa.data());
      const QueryCodes ea = ExpandPoint(pa.data(), sa, dim);
      for (const auto& b : vs) {
        std::vector<uint8_t> pb(bytes);
        const float sb = EncodePoint(b, pb.data());
        ASSERT_GT(sb, 0.0f);
        const int32_t plain = DotDigits(qa.codes.data(), pb.data(), bytes);
        if (avx2) {
          EXPECT_EQ(DotDigitsAvx2(qa.codes.data(), pb.data(), bytes), plain) << dim;
          EXPECT_EQ(DotDigitsAvx2(ea.codes.data(), pb.data(), bytes),
                    DotDigits(ea.codes.data(), pb.data(), bytes))
              << dim;
        }
        const double cosine = store::CosineSim(a, b);
        const double query_point = qa.scale * sb * (plain - 8.0 * qa.sum);
        const double point_point =
            ea.scale * sb * (DotDigits(ea.codes.data(), pb.data(), bytes) - 8.0 * ea.sum);
        worst = std::max({worst, std::fabs(query_point - cosine), std::fabs(point_point - cosine)});
      }
    }
    // 4-bit digits: about 0.005 typical at 1024 values (0.016 at worst here), more for short
    // vectors.
    EXPECT_LT(worst, 0.8 / std::sqrt(static_cast<double>(dim))) << dim;
  }
  std::vector<uint8_t> digits(PointBytes(8));
  EXPECT_EQ(EncodePoint(std::vector<float>(8, 0.0f), digits.data()), 0.0f);
  EXPECT_EQ(EncodePoint(std::vector<float>{1.0f, NAN}, digits.data()), 0.0f);
  EXPECT_EQ(EncodeQuery(std::vector<float>(8, 0.0f)).scale, 0.0f);
  EXPECT_EQ(EncodeQuery(std::vector<float>{1.0f, INFINITY}).scale, 0.0f);
}

// The graph itself, past the sizes where links get pruned and levels stack: recall@10 against a
// brute-force scan, removed rows never returned, a replaced row found at its new place, rows of
// the wrong length or all zero not indexed.
TEST(AnnIndexGraph, FindsTheNearestAndFollowsChanges) {
  constexpr size_t kDim = 64, kRows = 4000;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(80, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (auto& x : c) x = g(rng);
  }
  auto near = [&](size_t c) {
    std::vector<float> v = centres[c % centres.size()];
    for (auto& x : v) x += 0.6f * g(rng);
    return v;
  };
  AnnIndex index(kDim);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < kRows; ++i) {
    rows.push_back(near(i));
    index.Upsert("r" + std::to_string(i), rows.back());
  }
  index.Upsert("short", std::vector<float>(kDim - 1, 1.0f));
  index.Upsert("zero", std::vector<float>(kDim, 0.0f));
  EXPECT_EQ(index.size(), kRows);
  // A bulk load's if_absent upsert leaves a present row where it is.
  index.Upsert("r0", std::vector<float>(kDim, 1.0f), /*if_absent=*/true);
  ASSERT_FALSE(index.Search(rows[0], 1).empty());
  EXPECT_EQ(index.Search(rows[0], 1)[0].id, "r0");

  std::set<std::string> removed;
  for (size_t i = 0; i < kRows; i += 7) {
    index.Remove("r" + std::to_string(i));
    removed.insert("r" + std::to_string(i));
  }
  double found = 0, wanted = 0;
  for (int q = 0; q < 50; ++q) {
    const std::vector<float> query = near(static_cast<size_t>(q) * 13);
    std::vector<std::pair<double, std::string>> exact;
    for (size_t i = 0; i < kRows; ++i) {
      if (i % 7 != 0) exact.emplace_back(store::CosineSim(query, rows[i]), "r" + std::to_string(i));
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(), std::greater<>());
    std::set<std::string> truth;
    for (size_t k = 0; k < 10; ++k) truth.insert(exact[k].second);
    const auto hits = index.Search(query, 40);
    ASSERT_EQ(hits.size(), 40u);
    for (size_t k = 0; k < hits.size(); ++k) {
      EXPECT_FALSE(removed.count(hits[k].id)) << hits[k].id;
      if (k > 0) {
        EXPECT_LE(hits[k].cosine, hits[k - 1].cosine);
      }
      found += truth.count(hits[k].id);
    }
    wanted += 10;
  }
  EXPECT_GE(found / wanted, 0.95);

  std::vector<float> axis(kDim, 0.0f);
  axis[3] = 1.0f;
  index.Upsert("r1", axis);
  const auto moved = index.Search(axis, 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].id, "r1");
  EXPECT_NEAR(moved[0].cosine, 1.0, 0.02);
  EXPECT_EQ(index.size(), kRows - removed.size());
  // An id longer than the chunks ids are written into.
  const std::string long_id(100000, 'x');
  axis[3] = 0.0f;
  axis[9] = 1.0f;
  index.Upsert(long_id, axis);
  ASSERT_EQ(index.Search(axis, 1).size(), 1u);
  EXPECT_EQ(index.Search(axis, 1)[0].id, long_id);
  index.Remove(long_id);
  EXPECT_NE(index.Search(axis, 1)[0].id, long_id);
  EXPECT_TRUE(index.Search(std::vector<float>(kDim, 0.0f), 5).empty());
  EXPECT_TRUE(index.Search(std::vector<float>(kDim + 1, 1.0f), 5).empty());
}

// The approximate index finds what the exact scan finds: recall@10 of at least 0.95.
TEST_F(SidecarTest, ApproximateSearchRecallAgainstExact) {
  Options o;
  // Sends unfiltered searches to the approximate index even at this small size.
  o.ann_min_rows = 1;
  const int kRows = 300;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  // Clustered data, like embeddings of related texts.
  std::vector<std::vector<float>> centres(30, std::vector<float>(store::kVectorDim));
  for (auto& c : centres) {
    for (auto& x : c) x = g(rng);
  }
  // Noise of 0.7 leaves two rows of one centre at a cosine of roughly 1 / 1.49 = 0.67, while
  // different centres stay near 0. With 300 rows over 30 centres, each query has about ten true
  // neighbours.
  auto near = [&](int c) {
    std::vector<float> v = centres[c];
    for (auto& x : v) x += 0.7f * g(rng);
    return v;
  };
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back(Row("r" + std::to_string(i), "ns", near(i % 30)));
  Ok(InsertReq(rows));
  Open(o);  // reopened: the background build indexes the stored rows

  double found = 0, wanted = 0;
  for (int q = 0; q < 10; ++q) {
    const std::vector<float> query = near(q % 30);
    Json ann = Report(Ok(Json{{"type", proto::kSearch}, {"vector", query}, {"top_k", 10}}));
    // Without this check a search that fell back to the exact scan would compare the scan with
    // itself and pass.
    EXPECT_NE(Ok(Json{{"type", proto::kSearch}, {"vector", query}, {"top_k", 10}})["result"]
                  .get<std::string>()
                  .find("approximate"),
              std::string::npos);
    // The namespace filter forces the exact scan, and since every row is in "ns" it excludes
    // nothing.
    Json exact = Report(
        Ok(Json{{"type", proto::kSearch}, {"vector", query}, {"top_k", 10}, {"namespace", "ns"}}));
    std::set<std::string> truth;
    for (const auto& h : exact) truth.insert(h["id"].get<std::string>());
    for (const auto& h : ann) found += truth.count(h["id"].get<std::string>());
    // Ten queries with ten true hits each make 100, so 0.95 allows five misses in total.
    wanted += truth.size();
  }
  EXPECT_GE(found / wanted, 0.95);

  // Deleted and corrected rows follow in the graph.
  Json first = Report(Ok(Json{{"type", proto::kSearch}, {"vector", near(0)}, {"top_k", 1}}));
  const std::string top = first[0]["id"];
  // The query came from centre 0, whose rows are r0, r30 and so on, so the deleted row is not the
  // r1 corrected next.
  Ok(Json{{"type", proto::kDelete}, {"id", top}, {"reason", "manual_delete"}});
  Ok(Json{{"type", proto::kCorrect}, {"id", "r1"}, {"content", "moved"}, {"vector", Axis(5)}});
  // r1 now lies exactly on the queried axis, so it must rank first with its new content.
  Json after = Report(Ok(Json{{"type", proto::kSearch}, {"vector", Axis(5)}, {"top_k", 3}}));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["id"], "r1");
  EXPECT_EQ(after[0]["content"], "moved");
  for (const auto& h : after) EXPECT_NE(h["id"], top);
}

}  // namespace
}  // namespace tamri::sidecar
