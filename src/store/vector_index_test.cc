#include "store/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace tamri::store {
namespace {

std::vector<float> RandomVec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (auto& f : v) f = d(rng);
  return v;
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

TEST(CosineSim, EdgeCases) {
  EXPECT_EQ(CosineSim(std::vector<float>{}, std::vector<float>{}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{1}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 1}, std::vector<float>{2, 2}), 1.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{-3, 0}), -1.0);
}

}  // namespace
}  // namespace tamri::store
