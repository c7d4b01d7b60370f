#include "store/vector_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tamri::store {
namespace {

std::vector<float> RandomVec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (auto& f : v) f = d(rng);
  return v;
}

// A directory of its own, removed with what is in it; `file` names a snapshot inside.
struct TempDirForSnapshot {
  TempDirForSnapshot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamri-index-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    file = dir + "/tamri.db.index";
  }
  ~TempDirForSnapshot() { std::filesystem::remove_all(dir); }
  std::string dir, file;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(VectorIndex, KernelMatchesScalarReferenceBitForBit) {
  std::mt19937 rng(7);
  for (size_t dim : {1u, 3u, 1024u}) {
    for (size_t blocks : {1u, 3u, 4u, 9u}) {
      std::vector<float> data(blocks * dim * VectorIndex::kBlockRows);
      for (auto& f : data) f = std::normal_distribution<float>()(rng);
      std::vector<double> q(dim);
      for (auto& x : q) x = std::normal_distribution<float>()(rng);
      std::vector<double> fast(blocks * VectorIndex::kBlockRows), ref(fast.size());
      DotBlocks(data.data(), blocks, q.data(), dim, fast.data());
      for (size_t b = 0; b < blocks; ++b) {
        DotBlockReference(data.data() + b * dim * VectorIndex::kBlockRows, q.data(), dim,
                          ref.data() + b * VectorIndex::kBlockRows);
      }
      for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], ref[i]) << dim << " " << i;
    }
  }
}

TEST(VectorIndex, ScoresAreExactlyCosineTimesWeightThroughChurn) {
  std::mt19937 rng(11);
  constexpr size_t kDim = 64;
  VectorIndex idx(kDim);
  std::map<std::string, std::pair<std::vector<float>, double>> truth;
  std::map<std::string, std::string> ns_of;
  for (int i = 0; i < 300; ++i) {
    std::string id = "m" + std::to_string(i);
    std::vector<float> v = RandomVec(rng, kDim);
    if (i % 50 == 7) v.assign(kDim, 0.0f);  // zero norm
    if (i % 50 == 9) v.resize(5);           // other dimension
    if (i % 50 == 11) v.clear();            // no vector
    double w = 0.5 + (i % 3);
    std::string ns = i % 3 == 0 ? "a" : "b";
    idx.Upsert(id, ns, v, w);
    truth[id] = {v, w};
    ns_of[id] = ns;
  }
  for (int i = 0; i < 300; i += 7) {  // deletes, replacements, moves between namespaces
    std::string id = "m" + std::to_string(i);
    if (i % 2) {
      idx.Remove(id);
      truth.erase(id);
    } else {
      auto v = RandomVec(rng, kDim);
      idx.Upsert(id, "c", v, 1.0);
      truth[id] = {v, 1.0};
      ns_of[id] = "c";
    }
  }
  ASSERT_TRUE(idx.SetVector("m2", std::vector<float>(kDim, 1.0f)));
  truth["m2"].first.assign(kDim, 1.0f);
  ASSERT_TRUE(idx.SetWeight("m4", 3.0));
  truth["m4"].second = 3.0;
  EXPECT_FALSE(idx.SetWeight("nobody", 1.0));
  EXPECT_EQ(idx.size(), truth.size());

  auto q = RandomVec(rng, kDim);
  for (const std::string ns : {"", "a", "c"}) {
    auto hits = idx.Search(q, 1000, ns);
    size_t expect = 0;
    for (const auto& [id, tv] : truth) expect += ns.empty() || ns_of[id] == ns;
    ASSERT_EQ(hits.size(), expect);
    for (size_t i = 0; i < hits.size(); ++i) {
      const auto& [v, w] = truth.at(hits[i].id);
      EXPECT_EQ(hits[i].score, CosineSim(q, v) * w) << hits[i].id;
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
  }
  auto top = idx.Search(q, 5, "");
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].score, idx.Search(q, 1, "")[0].score);

  std::vector<float> zero(kDim, 0.0f);
  auto listed = idx.Search(zero, 1000, "b");
  for (const auto& h : listed) EXPECT_EQ(h.score, 0.0);
  EXPECT_EQ(idx.Search(zero, 3, "").size(), 3u);
}

TEST(VectorIndex, SmallNamespacesCostAboutTheirOwnRows) {
  std::mt19937 rng(5);
  constexpr size_t kDim = 1024;
  VectorIndex idx(kDim);
  for (int i = 0; i < 1000; ++i) {
    idx.Upsert("m" + std::to_string(i), "ns" + std::to_string(i), RandomVec(rng, kDim), 1.0);
  }
  // One row of 4 KiB each plus bookkeeping; a full block per namespace would be 32 KiB.
  EXPECT_LT(idx.MemoryBytes(), 1000 * (kDim * sizeof(float) + 1024));
  for (int i = 0; i < 1000; ++i) idx.Remove("m" + std::to_string(i));
  EXPECT_LT(idx.MemoryBytes(), 64 * 1024u);  // emptied namespaces are let go
}

TEST(VectorIndex, LargeBuffersArePagesOfTheReservedVectorsOnly) {
  std::mt19937 rng(9);
  constexpr size_t kDim = 1024;
  VectorIndex idx(kDim);
  idx.Upsert("small", "few", RandomVec(rng, kDim), 1.0);
  EXPECT_TRUE(idx.LargeBuffers().empty());
  idx.Reserve("many", 1000);  // 4 MB of vectors; 1 000 KiB of codes stays below the bar
  const auto buffers = idx.LargeBuffers();
  ASSERT_EQ(buffers.size(), 1u);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers[0].data()) % page, 0u);
  EXPECT_EQ(buffers[0].size() % page, 0u);
  EXPECT_GE(buffers[0].size(), 1000 * kDim * sizeof(float) - 2 * page);
  // Faulting the pages in while rows are placed (as a bulk load does, from whichever thread would
  // wait) leaves what is stored alone; every 2 MiB piece is taken once.
  PageFaulter faulter(buffers);
  std::atomic<size_t> pieces = 0;
  std::thread helper([&] {
    while (faulter.FaultNext()) ++pieces;
  });
  std::vector<std::vector<float>> placed;
  for (int i = 0; i < 1000; ++i) {
    placed.push_back(RandomVec(rng, kDim));
    idx.Upsert("m" + std::to_string(i), "many", placed.back(), 1.0);
    if (faulter.FaultNext()) ++pieces;
  }
  helper.join();
  EXPECT_FALSE(faulter.FaultNext());
  EXPECT_EQ(pieces, (buffers[0].size() + PageFaulter::kPiece - 1) / PageFaulter::kPiece);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(idx.Vector("m" + std::to_string(i)), placed[i]) << i;
  const std::vector<float>& first = placed[0];
  const auto hits = idx.Search(first, 1, "many");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "m0");
}

TEST(VectorIndex, ScoresStayExactWhileANamespaceGrowsAndShrinks) {
  std::mt19937 rng(3);
  constexpr size_t kDim = 33;
  VectorIndex idx(kDim);
  std::map<std::string, std::vector<float>> truth;
  auto check = [&](const char* phase) {
    auto q = RandomVec(rng, kDim);
    auto hits = idx.Search(q, 100, "grow");
    ASSERT_EQ(hits.size(), truth.size()) << phase;
    for (const auto& h : hits) {
      EXPECT_EQ(h.score, CosineSim(q, truth.at(h.id)) * 2.0) << phase << " " << h.id;
      EXPECT_EQ(idx.Score(q, h.id), h.score) << phase << " " << h.id;
    }
  };
  idx.Upsert("other", "elsewhere", RandomVec(rng, kDim), 1.0);
  for (int i = 0; i < 20; ++i) {  // widths 1, 2, 4, then full blocks
    std::string id = "g" + std::to_string(i);
    truth[id] = RandomVec(rng, kDim);
    idx.Upsert(id, "grow", truth[id], 2.0);
    check("grow");
  }
  for (int i = 0; i < 20; i += 2) {  // removals from the middle move the last row
    idx.Remove("g" + std::to_string(i));
    truth.erase("g" + std::to_string(i));
    check("shrink");
  }
  idx.Reserve("fresh", 100);  // a bulk load of a new namespace starts with full blocks
  idx.Upsert("f", "fresh", RandomVec(rng, kDim), 1.0);
  EXPECT_EQ(idx.Search(RandomVec(rng, kDim), 10, "fresh").size(), 1u);
  idx.Upsert("g1", "fresh", truth["g1"], 1.0);  // moves out of "grow"
  truth.erase("g1");
  check("moved");
}

// Rows like real embeddings: tight clusters around a few topics, exact duplicates (equal
// scores), varied weights, zero vectors, rows of another length, a row holding NaN; queries near
// a topic, copies of stored rows, random, and mixed-length. The two-stage search must give the
// exact search's rows, order and scores, whether it runs on one thread or several.
TEST(VectorIndex, TwoStageSearchGivesTheExactAnswer) {
  std::mt19937 rng(21);
  constexpr size_t kDim = 96;
  std::vector<std::vector<float>> topics;
  for (int t = 0; t < 6; ++t) topics.push_back(RandomVec(rng, kDim));
  auto near = [&](const std::vector<float>& c, float spread) {
    std::vector<float> v = c;
    std::normal_distribution<float> nd(0, spread);
    for (auto& f : v) f += nd(rng);
    return v;
  };
  VectorIndex::Options forced;
  forced.two_stage_min_rows = 0;
  forced.rows_per_thread = 64;
  VectorIndex one(kDim, forced), many(kDim, forced);
  many.SetScanThreads(4);
  std::map<std::string, std::pair<std::vector<float>, double>> truth;
  std::map<std::string, std::string> ns_of;
  auto add = [&](const std::string& id, const std::string& ns, std::vector<float> v, double w) {
    one.Upsert(id, ns, v, w);
    many.Upsert(id, ns, v, w);
    truth[id] = {std::move(v), w};
    ns_of[id] = ns;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::string ns = i % 4 == 0 ? "a" : "b";
    std::vector<float> v = near(topics[i % topics.size()], i % 3 == 0 ? 0.05f : 0.4f);
    if (i % 100 == 1) v = truth.at("r0").first;  // duplicates of r0: equal scores
    if (i % 500 == 2) v.assign(kDim, 0.0f);
    if (i % 500 == 3) v.resize(7);
    if (i == 4) v[5] = std::nanf("");
    add(id, ns, std::move(v), i % 7 == 0 ? 1.0 : 0.5 + (i % 5) * 0.25);
  }
  add("tiny", "tiny", near(topics[0], 0.1f), 1.0);  // a narrow namespace next to full ones

  const std::vector<std::vector<float>> queries = {
      near(topics[1], 0.05f), truth.at("r0").first,           truth.at("r9").first,
      RandomVec(rng, kDim),   std::vector<float>(kDim, 0.0f), std::vector<float>(7, 1.0f)};
  auto churn = [&] {  // removals and moves shift rows (and their codes) between slots
    for (int i = 0; i < 3000; i += 11) {
      const std::string id = "r" + std::to_string(i);
      one.Remove(id);
      many.Remove(id);
      truth.erase(id);
    }
    for (int i = 6; i < 3000; i += 26) {
      const std::string id = "r" + std::to_string(i);
      add(id, ns_of[id] == "a" ? "b" : "a", near(topics[(i + 1) % topics.size()], 0.05f), 1.5);
    }
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) churn();
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const auto& q = queries[qi];
      for (const std::string ns : {"", "a", "b", "tiny", "missing"}) {
        for (size_t k : {1u, 10u, 50u, 5000u}) {
          SCOPED_TRACE("query " + std::to_string(qi) + " ns '" + ns + "' k " + std::to_string(k));
          const auto exact = one.SearchExact(q, k, ns);
          std::vector<std::pair<double, std::string>> naive;
          for (const auto& [id, vw] : truth) {
            if (!ns.empty() && ns_of[id] != ns) continue;
            double score = CosineSim(q, vw.first) * vw.second;
            naive.emplace_back(std::isnan(score) ? -INFINITY : score, id);
          }
          std::sort(naive.begin(), naive.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
          });
          naive.resize(std::min(naive.size(), k));
          ASSERT_EQ(exact.size(), naive.size());
          const bool zero = qi == 4;  // listing: any rows, all scored 0
          for (size_t i = 0; i < exact.size(); ++i) {
            EXPECT_EQ(exact[i].score, naive[i].first) << i;
            if (!zero) {
              EXPECT_EQ(exact[i].id, naive[i].second) << i;
            }
          }
          for (const VectorIndex* idx : {&one, &many}) {
            const auto got = idx->Search(q, k, ns);
            ASSERT_EQ(got.size(), exact.size());
            for (size_t i = 0; i < got.size(); ++i) {
              EXPECT_EQ(got[i].id, exact[i].id) << i;
              EXPECT_EQ(got[i].score, exact[i].score) << i;
            }
          }
        }
      }
    }
  }
}

// A snapshot that differs from the index is worse than none: after Save and Load every row has
// the same vector, namespace and score, searches give the same answer, and further changes land
// on both alike (the loaded slots and ids hold together).
TEST(VectorIndex, SnapshotGivesBackTheSameIndex) {
  std::mt19937 rng(17);
  constexpr size_t kDim = 24;
  VectorIndex::Options two_stage;
  two_stage.two_stage_min_rows = 16;
  VectorIndex saved(kDim, two_stage), loaded(kDim, two_stage);
  // One namespace per layout: narrow blocks of 1, 2 and 4 rows, full blocks with a partial last
  // one, and rows kept aside (no vector, another dimension).
  const std::vector<std::pair<std::string, int>> sizes = {
      {"one", 1}, {"two", 2}, {"three", 3}, {"big", 203}};
  for (const auto& [ns, n] : sizes) {
    for (int i = 0; i < n; ++i) {
      saved.Upsert(ns + std::to_string(i), ns, RandomVec(rng, kDim), 0.5 + i % 3);
    }
  }
  saved.Upsert("empty", "aside", {}, 1.0);
  saved.Upsert("short", "big", RandomVec(rng, 5), 2.0);
  for (int i = 0; i < 203; i += 7) saved.Remove("big" + std::to_string(i));
  saved.Remove("three1");  // a narrow block keeps its width with fewer rows
  TempDirForSnapshot dir;
  ASSERT_TRUE(saved.Save(dir.file, "stamp-1").ok());
  ASSERT_TRUE(loaded.Load(dir.file, "stamp-1").ok());

  auto same = [&](const char* when) {
    ASSERT_EQ(loaded.size(), saved.size()) << when;
    for (const auto& ns : {"", "one", "two", "three", "big", "aside"}) {
      for (int q = 0; q < 5; ++q) {
        const auto query = RandomVec(rng, kDim);
        const auto a = saved.Search(query, 20, ns), b = loaded.Search(query, 20, ns);
        ASSERT_EQ(a.size(), b.size()) << when << " " << ns;
        for (size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(b[i].id, a[i].id) << when << " " << ns << " " << i;
          EXPECT_EQ(b[i].score, a[i].score) << when << " " << ns << " " << i;
        }
      }
    }
    for (const auto& id : {"one0", "two1", "three2", "big1", "big202", "short", "empty"}) {
      EXPECT_EQ(loaded.Vector(id), saved.Vector(id)) << when << " " << id;
    }
  };
  same("after load");
  for (VectorIndex* idx : {&saved, &loaded}) {
    std::mt19937 again(5);
    idx->Upsert("big1", "two", RandomVec(again, kDim), 1.0);  // moves namespace
    idx->Upsert("new", "big", RandomVec(again, kDim), 1.5);
    idx->Remove("big2");
    idx->Remove("one0");
    EXPECT_TRUE(idx->SetWeight("big3", 4.0));
    EXPECT_TRUE(idx->SetVector("three0", RandomVec(again, kDim)));
  }
  same("after changes");
}

// Whatever is wrong with the file, Load fails with the reason, leaves the index empty and
// usable, and allocates nothing a damaged length asks for.
TEST(VectorIndex, DamagedSnapshotsAreRefused) {
  std::mt19937 rng(19);
  constexpr size_t kDim = 16;
  VectorIndex idx(kDim);
  for (int i = 0; i < 40; ++i) idx.Upsert("m" + std::to_string(i), "ns", RandomVec(rng, kDim), 1);
  TempDirForSnapshot dir;
  ASSERT_TRUE(idx.Save(dir.file, "good").ok());
  const std::string bytes = ReadAll(dir.file);
  // Header: 8 bytes of magic, the stamp's length and the stamp; then the dimension and the
  // number of namespaces.
  const size_t body = 8 + 8 + 4;
  auto with = [&](size_t at, uint64_t v) {
    std::string b = bytes;
    std::memcpy(b.data() + at, &v, sizeof v);
    return b;
  };
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x10;
  const struct {
    const char* name;
    std::string file;  // empty: no file
    std::string stamp;
    size_t dim;
    std::string reason;
  } cases[] = {
      {"missing", "", "good", kDim, "No such file"},
      {"another stamp", bytes, "other", kDim, "written for another state of the database"},
      {"another dimension", bytes, "good", 8, "vectors of another dimension"},
      {"not a snapshot", "hello, world, this is not an index", "good", kDim, "not an index"},
      {"cut short", bytes.substr(0, bytes.size() - 100), "good", kDim, "longer than the file"},
      {"a byte changed", flipped, "good", kDim, "checksum mismatch"},
      {"huge namespace count", with(body + 8, uint64_t{1} << 60), "good", kDim, "count longer"},
      {"huge stamp", with(8, uint64_t{1} << 60), "good", kDim, "damaged header"},
  };
  for (const auto& c : cases) {
    std::remove(dir.file.c_str());
    if (!c.file.empty()) WriteAll(dir.file, c.file);
    VectorIndex target(c.dim);
    target.Upsert("before", "ns", RandomVec(rng, c.dim), 1);
    Status s = target.Load(dir.file, c.stamp);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message().rfind("snapshot: " + dir.file + ": ", 0), 0u)
        << c.name << ": " << s.message();
    EXPECT_NE(s.message().find(c.reason), std::string::npos) << c.name << ": " << s.message();
    EXPECT_EQ(target.size(), 0u) << c.name;
    target.Upsert("after", "ns", RandomVec(rng, c.dim), 1);
    EXPECT_EQ(target.Search(RandomVec(rng, c.dim), 5, "").size(), 1u) << c.name;
  }
}

TEST(CosineSim, EdgeCases) {
  EXPECT_EQ(CosineSim(std::vector<float>{}, std::vector<float>{}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{1}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 1}, std::vector<float>{2, 2}), 1.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{-3, 0}), -1.0);
}

}  // namespace
}  // namespace tamri::store
